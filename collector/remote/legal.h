// The legal notice: the built-in text and the rule by which a manifest may replace it.
// Pure; any thread.
#pragma once

#include <string>

#include "collector/core/json_text.h"

namespace tallyfern {

inline constexpr int LOCAL_LEGAL_NOTICE_VERSION = 3;
inline constexpr const char* LEGAL_NOTICE_VERSION_KEY = "legal_notice_version_seen";
inline constexpr const char* LEGAL_NOTICE_TITLE = "Важная информация — Tallyfern KAVO Collector";
inline constexpr const char* LEGAL_ACCEPT_TEXT = "";
inline constexpr const char* LEGAL_INFORMATION_TITLE = "Правовая информация — Tallyfern";
// Ten paragraphs separated by blank lines.
extern const char* const LEGAL_NOTICE_TEXT;
// The text of "Правовая информация": the same as the notice.
extern const char* const LEGAL_INFORMATION_TEXT;

struct LegalPayload {
    int version = LOCAL_LEGAL_NOTICE_VERSION;
    std::string title;
    std::string notice_text;
    std::string legal_text;
    std::string accept_text;
};

// The built-in notice, or the manifest's `legal` object when its version is 3 or higher and its
// notice text is not blank.
LegalPayload legal_payload(const Json& manifest);
// The manifest's legal version: at least 1 (missing or not a number gives 1), 0 when unusable.
int remote_legal_version(const Json& manifest);
// The dialog's text: the notice, then a blank line and the accept text when there is one.
std::string legal_dialog_text(const LegalPayload& payload);
// The accepted version stored in the configuration; 0 when missing or unusable.
int legal_version_seen(const Json& config);

}  // namespace tallyfern
