/*
 * Chooses which legal text is shown: the one compiled in below or one supplied by the remote
 * manifest. legal_payload starts from the built-in fields and overwrites them when
 * remote_legal_version reports a high enough number and the manifest's notice is not blank.
 * legal_dialog_text then joins the chosen texts for display. legal_version_seen reads the number
 * kept in the configuration. Both version readers map whatever JSON type they find to an int, and
 * no state is kept between calls.
 */
#include "collector/remote/legal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "collector/core/phrases.h"
#include "collector/remote/manifest.h"

namespace tallyfern {

// Adjacent literals join into one string, so each piece must carry its own trailing space or \n.
// The extern declaration in legal.h gives this const pointer external linkage.
const char* const LEGAL_NOTICE_TEXT =
    "Tallyfern KAVO Collector — независимая программа. Она не является продуктом компании "
    "Яндекс и не связана с ней.\n"
    "\n"
    "Программа предоставляется «как есть». Мы не гарантируем её бесперебойную работу, "
    "доступность сторонних сервисов и отсутствие ограничений с их стороны. Решение "
    "пользоваться программой вы принимаете самостоятельно.\n"
    "\n"
    "Программа работает через веб-интерфейс Яндекс Директа. Там могут появляться CAPTCHA, "
    "дополнительные проверки, временные лимиты и другие защитные меры. В отдельных случаях они "
    "способны затронуть текущий вход в аккаунт или доступ к нему, вплоть до блокировки, и "
    "гарантировать, что этого не произойдёт, невозможно.\n"
    "\n"
    "Начинайте с небольшого числа запросов и не запускайте подряд очень большие объёмы. Если "
    "CAPTCHA или проверки стали появляться часто, остановите сбор и продолжите позже. Не "
    "используйте программу для непрерывного массового сбора в течение долгого времени.\n"
    "\n"
    "По возможности работайте под аккаунтом Яндекса, в котором нет действующих рекламных "
    "кампаний, заметного бюджета и других важных данных, а не под основным рекламным "
    "аккаунтом.\n"
    "\n"
    "Аккаунт для работы выбираете вы, и связанные с этим риски несёте тоже вы. Разработчик не "
    "отвечает за блокировку или ограничение доступа, остановку кампаний, недоступность средств "
    "и другие последствия, вызванные действиями сторонних сервисов.\n"
    "\n"
    "CAPTCHA проходит только сам пользователь, вручную. Программа не обращается к сервисам "
    "автоматического распознавания CAPTCHA.\n"
    "\n"
    "Чтобы сообщать о состоянии сервиса и обновлениях и вести общую анонимную статистику "
    "использования, программа время от времени связывается с сервером Tallyfern. При этом "
    "передаются только случайный идентификатор установки, версия программы и тип платформы.\n"
    "\n"
    "Поисковые запросы, проекты, результаты сбора, данные аккаунта Яндекса, cookies и токены "
    "авторизации по этому каналу не передаются.\n"
    "\n"
    "Соблюдать действующие правила сторонних сервисов — ответственность пользователя.";

// Shares the characters rather than copying them. It must stay below LEGAL_NOTICE_TEXT, since
// variables in one source file are initialised in order.
const char* const LEGAL_INFORMATION_TEXT = LEGAL_NOTICE_TEXT;

int remote_legal_version(const Json& manifest) {
    const Json& legal = member_object(manifest, "legal");
    const auto it = legal.find("version");
    if (it == legal.end() || !it->is_number()) return 1;
    // Tested before is_number_integer, which is true for unsigned values as well.
    if (it->is_number_unsigned()) {
        // Compared unconverted: a huge value must not wrap into a small one.
        const auto u = it->get<unsigned long long>();
        // 4294967299 would become 3 in a 32-bit int and pass as a real version; here it gives 0.
        if (u > static_cast<unsigned long long>(std::numeric_limits<int>::max())) return 0;
        return std::max(1, static_cast<int>(u));
    }
    if (it->is_number_integer()) {
        const auto i = it->get<long long>();
        if (i > std::numeric_limits<int>::max()) return 0;
        return static_cast<int>(std::max(1LL, i));
    }
    // 4.0 gives 4 and 2.5 gives 0. The range is checked before the cast because converting an
    // out-of-range double to int is undefined.
    const double v = it->get<double>();
    // A fraction or a value beyond any version is unusable.
    if (!std::isfinite(v) || v != std::floor(v) || v > std::numeric_limits<int>::max()) return 0;
    return v < 1 ? 1 : static_cast<int>(v);
}

LegalPayload legal_payload(const Json& manifest) {
    LegalPayload p;
    p.version = LOCAL_LEGAL_NOTICE_VERSION;
    p.title = LEGAL_NOTICE_TITLE;
    p.notice_text = LEGAL_NOTICE_TEXT;
    p.legal_text = LEGAL_INFORMATION_TEXT;
    p.accept_text = LEGAL_ACCEPT_TEXT;

    const int remote_version = remote_legal_version(manifest);
    const Json& legal = member_object(manifest, "legal");
    const std::string notice = strip_text(member_text(legal, "notice_text"));
    // An unusable version is 0, so it also ends here with the built-in texts. Nothing of the
    // manifest has been copied yet, so the two sources never mix in this case.
    if (remote_version < LOCAL_LEGAL_NOTICE_VERSION || notice.empty()) return p;

    p.version = remote_version;
    // Each optional text replaces its built-in counterpart only when present; a missing title
    // keeps the built-in one.
    if (std::string title = member_text(legal, "title"); !title.empty()) p.title = title;
    p.notice_text = notice;
    std::string legal_text = member_text(legal, "legal_text");
    // Falls back to the manifest's own notice, not the built-in text, so both windows describe the
    // same version.
    p.legal_text = legal_text.empty() ? notice : legal_text;
    if (std::string accept = member_text(legal, "accept_text"); !accept.empty())
        p.accept_text = accept;
    return p;
}

std::string legal_dialog_text(const LegalPayload& payload) {
    const std::string accept = strip_text(payload.accept_text);
    return accept.empty() ? payload.notice_text : payload.notice_text + "\n\n" + accept;
}

// Unlike remote_legal_version, this clamps large numbers instead of rejecting them: 5000000000
// becomes 2147483647. Booleans, null, lists and objects fall through to 0.
int legal_version_seen(const Json& config) {
    if (!config.is_object()) return 0;
    const auto it = config.find(LEGAL_NOTICE_VERSION_KEY);
    if (it == config.end()) return 0;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned())
            return static_cast<int>(std::min<unsigned long long>(it->get<unsigned long long>(),
                                                                 std::numeric_limits<int>::max()));
        return static_cast<int>(std::clamp<long long>(it->get<long long>(),
                                                      std::numeric_limits<int>::min(),
                                                      std::numeric_limits<int>::max()));
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!std::isfinite(v)) return 0;
        // Truncates and clamps while still a double, so the cast is defined: 3.9 gives 3.
        return static_cast<int>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
    }
    if (it->is_string()) {
        const std::string text = strip_text(it->get<std::string>());
        int v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The whole text must be a number that fits an int. "3" gives 3, while "3.0" stops at the
        // dot and gives 0.
        if (ec == std::errc() && end == text.data() + text.size()) return v;
    }
    return 0;
}

}  // namespace tallyfern
