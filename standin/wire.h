// The forecast tool's wire as both Direct stand-ins speak it (the program's and the tests'
// scriptable one): form bodies, addresses, page text, the checks a form post must pass, and the
// account origin's answer to a script that reads it with credentials.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tallyfern::standin {

inline constexpr const char* FORECAST_COMMAND = "ajaxDataForNewBudgetForecast";
inline constexpr const char* VALIDATION_COMMAND = "ajaxValidatePhrasesForForecast";
// What one forecast request may carry, as in Direct.
inline constexpr std::size_t MAX_PHRASES = 200;
inline constexpr std::size_t MAX_TEXT_CHARS = 3900;
inline constexpr const char* HTML = "text/html; charset=utf-8";
inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// A form body's fields in their order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Code points of a UTF-8 text.
std::size_t code_points(const std::string& text);
bool all_digits(const std::string& text);
// "+" and %XX decoded; a malformed escape stays as it is.
std::string url_decode(std::string_view text);
// Everything but letters, digits and "-_.~" as %XX.
std::string url_encode(std::string_view text);
// An application/x-www-form-urlencoded body (or a query).
Fields parse_form(std::string_view body);
// The first value of a field, "" when absent.
std::string field(const Fields& fields, const std::string& name);
// The lines of a text ("\n" separated; an empty text is one empty line).
std::vector<std::string> split_lines(const std::string& text);
std::string html_escape(const std::string& text);
// The MD5 digest of a text in lower-case hexadecimal (the tool's phrase keys).
std::string md5_hex(const std::string& text);
// Why a form differs from the tool's own ("" when it does not); `free` fields may hold anything.
std::string form_fault(const Fields& fields, const Fields& want, const std::set<std::string>& free);
// form_fault against the tool's validation and forecast forms (token, phrases and, in the
// forecast form, the region may hold anything).
std::string validation_form_fault(const Fields& fields);
std::string forecast_form_fault(const Fields& fields);
// Why a phrase list breaks the tool's rules ("" when it does not): no empty phrase, at most 200,
// at most 3,900 characters joined unless a single phrase travels alone.
std::string list_fault(const std::vector<std::string>& phrases, const std::string& text);
// Lets a script of another origin read the answer with its cookies (the account service does
// so for the Direct origin); nothing for a request without an Origin.
void allow_credentialed_origin(const httplib::Request& req, httplib::Response& res);

}  // namespace tallyfern::standin
