// The manual hand-off: a CAPTCHA or a lost login is never answered by the collector. The run
// pauses, the user is alerted, the browser is prepared so the check shows, and the run waits
// (without a time limit) until the user confirms and Direct is usable again.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "collector/engine/run.h"
#include "collector/forecast/json_util.h"

namespace tallyfern {

namespace {

// Names ending in MS are milliseconds for browser calls, while POLL_SECONDS is in seconds for the
// clock; mixing the two units would be off by a factor of 1000.
constexpr double NAVIGATION_TIMEOUT_MS = 120000;
constexpr double FILL_TIMEOUT_MS = 3000;
constexpr double SCROLL_TIMEOUT_MS = 2000;
constexpr double LABEL_TIMEOUT_MS = 700;
constexpr double CLICK_TIMEOUT_MS = 4000;
constexpr double BODY_TEXT_TIMEOUT_MS = 2500;
// Bounds the work per selector, since each match examined costs further browser calls.
constexpr int MAX_MATCHES = 40;
constexpr int SURFACE_SNAPSHOTS = 8;
constexpr double POLL_SECONDS = 0.25;

// Tried in order from the most specific to the catch-all, so a bare textarea is taken only when
// nothing with a phrase-like name or id served.
constexpr std::array<const char*, 4> PHRASE_BOX_SELECTORS = {
    "textarea[name=\"phrases\"]", "textarea[name*=\"phrase\"]", "textarea[id*=\"phrase\"]",
    "textarea"};

// Keep these in lower case: they are searched for in body text that has already been lowered, so
// an entry with a capital letter would never match.
constexpr std::array<const char*, 4> CHALLENGE_PHRASES = {
    "превышен лимит запросов", "введите число, которое вы видите на картинке",
    "введите символы, которые вы видите", "подтвердите, что вы не робот"};

// The trailing i inside the brackets makes the attribute comparison ignore case.
constexpr std::array<const char*, 4> CAPTCHA_NODE_SELECTORS = {
    "img[src*=\"captcha\" i]", "input[name*=\"captcha\" i]", "[class*=\"captcha\" i]",
    "[id*=\"captcha\" i]"};

constexpr std::array<const char*, 3> BUTTON_NAMES = {"Посчитать", "Показать результат",
                                                     "Рассчитать"};

// Lower-case stems matched anywhere in a lowered label, so «показ» accepts «Показать результат»
// and «рассчит» accepts «Рассчитать».
constexpr std::array<const char*, 4> FORM_LABEL_WORDS = {"посчит", "показ", "рассчит", "прогноз"};

constexpr const char* WAITING_NOTE =
    "Парсинг поставлен на паузу и проект сохранён. Пройдите авторизацию/проверку вручную в "
    "открытом Chromium, после чего нажмите в Tallyfern кнопку «Проверка пройдена — "
    "продолжить». Автопродолжение отключено.";

// Reduces a URL to its lower-case host: the authority "user@Host:443" becomes "host". Text without
// "://" is read as starting with the host.
std::string host_of(const std::string& url) {
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = url.find_first_of("/?#", start);
    std::string host =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User info goes before the port is cut, because it may hold a colon itself: with
    // "user:x@host" the colon search would otherwise leave just "user".
    if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    // A bracketed IPv6 host is full of colons, so it is kept whole, along with a port if it has
    // one.
    if (const auto colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos)
        host.resize(colon);
    return unicode_lower(host);
}

// Strips ASCII blanks only; a non-breaking space stays. Text made up of blanks gives an empty
// string.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The first `limit` code points.
std::string prefix(const std::string& text, std::size_t limit) {
    // Steps by the length that each UTF-8 lead byte announces, so a cut never splits a character:
    // for "Да" and a limit of 1, the byte 0xD0 means two bytes, and "Д" is returned. A sequence
    // cut short at the end can carry pos past the text, hence the clamp below.
    std::size_t pos = 0, n = 0;
    while (pos < text.size() && n < limit) {
        const auto c = static_cast<unsigned char>(text[pos]);
        pos += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++n;
    }
    return text.substr(0, std::min(pos, text.size()));
}

}  // namespace

// Blocks the worker until the check is confirmed, then returns the token and endpoints read from
// the page after that confirmation. A null captcha means a login or page problem: the stage is
// "auth_or_page", the number 0 and the challenge URL empty. A stop, a storage failure or a lost
// browser leaves by exception.
std::pair<std::string, std::vector<std::string>> Run::wait_manual_auth_or_captcha(
    const std::string& reason, const CaptchaRequired* captcha) {
    log(reason, "WARN");
    log(WAITING_NOTE, "WARN");
    const std::string stage = captcha ? captcha->stage : "auth_or_page";
    const std::string challenge_url = captcha ? captcha->challenge_url : "";
    host_.set_status(fmt::format(
        "Требуется ручная проверка Яндекса ({}). После прохождения нажмите кнопку продолжения.",
        stage));
    Json required = Json::object();
    required["reason"] = reason;
    required["stage"] = stage;
    // The record gets the URL through safe_endpoint, while the unaltered one is kept for opening
    // the page below.
    required["challenge_url"] = challenge_url.empty() ? "" : safe_endpoint(challenge_url);
    required["at"] = now_iso();
    diagnostic("manual_challenge_required", required);
    // In the file before the panel shows; nothing written earlier can land after it.
    set_state(ProjectState::WaitingManualChallenge);
    // Both signals are cleared before the panel appears. A press left over from an earlier
    // hand-off would otherwise confirm this one, and clearing after the panel is shown could lose
    // a quick press.
    env_.events.manual_resume.clear();
    env_.events.show_browser.clear();
    const int number = captcha ? static_cast<int>(metrics_.captcha_events) : 0;
    host_.manual_check_waiting(true, stage, number);
    host_.alert_user();

    // The snapshot and click helpers put these two into their diagnostic records, so they must be
    // set before the page is prepared.
    challenge_stage_ = stage;
    challenge_number_ = number;
    // Runs on every way out from here, exceptions included, so the panel cannot outlive the
    // hand-off. It also means that the panel stays up through the cooldown, which runs inside this
    // function.
    struct PanelCloser {
        Run& run;
        ~PanelCloser() {
            run.env_.events.show_browser.clear();
            run.challenge_stage_.clear();
            run.challenge_number_ = 0;
            run.host_.manual_check_waiting(false, "", 0);
        }
    } closer{*this};

    // This can take long, with navigation alone allowed 120 seconds. A confirmation pressed
    // meanwhile stays set and is picked up by the first wait of the loop.
    prepare_manual_check_page(challenge_url);
    log("Если CAPTCHA ещё не видна, в открытом Direct нажмите обычную проверку фраз. Поле уже "
        "сокращено до одной фразы. Кнопка «Показать Chromium» вернёт браузер на передний план.");

    // For failures that leave the browser usable: the reason is logged, the button comes back and
    // the loop goes on waiting.
    auto not_ready = [this](const std::exception& error) {
        log(fmt::format("Direct пока не готов к продолжению: {}. Завершите проверку и нажмите "
                        "кнопку ещё раз.",
                        failure_text(error)),
            "WARN");
        host_.set_status("Direct пока не готов. Завершите проверку и снова нажмите продолжение.");
        host_.manual_check_not_ready(
            "Direct пока не готов. Завершите проверку и нажмите кнопку ещё раз.");
    };
    for (;;) {
        check_stop(STOP_IN_HANDOFF);
        if (env_.events.show_browser.is_set()) {
            env_.events.show_browser.clear();
            prepare_manual_check_page(challenge_url);
            host_.set_status(
                "Chromium показан. Завершите проверку Яндекса и вернитесь в Tallyfern.");
        }
        // A wait that times out returns to the top, so a stop or a request to show the browser is
        // noticed within about a quarter of a second, although only the confirmation is awaited
        // here.
        if (!wait(&env_.events.manual_resume, POLL_SECONDS)) continue;
        // Cleared before the checks, not after, so a press made while they run counts as a new
        // confirmation.
        env_.events.manual_resume.clear();
        try {
            const std::string url = site_->url();
            const std::string markup = site_->content();
            // Both tests are needed: a login page may show no challenge and still lie outside the
            // work area.
            if (looks_like_challenge(markup, url) || !in_direct_work_area(url)) {
                log("Проверка Direct ещё не завершена или страница авторизации всё ещё открыта. "
                    "Продолжаю ждать.",
                    "WARN");
                host_.set_status(
                    "Проверка ещё активна. Завершите её в Chromium и нажмите продолжение ещё раз.");
                host_.manual_check_not_ready(
                    "Проверка ещё активна. Завершите её в Chromium и нажмите кнопку ещё раз.");
                continue;
            }
            // Reading these is part of the test: if either call throws while the browser is alive,
            // the user is asked to confirm again and the run stays paused.
            std::string token = site_->find_csrf();
            std::vector<std::string> endpoints = site_->discover_endpoints();
            log("Ручная проверка подтверждена: Direct снова доступен.");
            Json resumed = Json::object();
            resumed["at"] = now_iso();
            resumed["cooldown"] = settings_.challenge_cooldown;
            diagnostic("manual_challenge_resumed", resumed);
            // The stored state is Running before the cooldown begins, so a project looked at
            // during the countdown is no longer marked as waiting.
            set_state(ProjectState::Running);
            if (settings_.challenge_cooldown > 0) {
                log(
                    fmt::format("После ручной проверки выдерживаю паузу {:g} сек перед следующим "
                                "запросом.",
                                settings_.challenge_cooldown));
                cooldown_countdown(settings_.challenge_cooldown);
            }
            host_.set_status("Проверка завершена. Продолжаю парсинг.");
            return {std::move(token), std::move(endpoints)};
        } catch (const StopRequested&) {
            // StopRequested is a std::runtime_error, so without this handler the general one below
            // would take a stop for "not ready" and keep waiting.
            throw;
        } catch (const StorageFailure&) {
            // A storage failure is not something the user can cure in the browser, so it ends the
            // hand-off instead of asking for another confirmation.
            throw;
        } catch (const PageError& error) {
            // A closed browser (or a cancelled call) ends the hand-off; a slow page does not.
            if (env_.events.stop.is_set()) throw StopRequested(STOP_IN_HANDOFF);
            if (page_->is_closed() || dynamic_cast<const PageCancelled*>(&error)) throw;
            not_ready(error);
        } catch (const std::exception& error) {
            not_ready(error);
        }
    }
}

// Tries to bring the check into view, doing no more than needed: show a challenge that is already
// there, else open the page and look again, else fill in one phrase, press the calculation button
// and watch. Browser errors are swallowed step by step, because the user can still finish by hand.
// It runs again on each request to show the browser.
void Run::prepare_manual_check_page(const std::string& challenge_url) {
    Page& page = *page_;
    // Each step is a browser round trip; a stop pressed meanwhile ends the preparation at the next
    // step, so "paused" never waits for the whole of it.
    auto stopping = [this] { return env_.events.stop.is_set(); };
    try {
        // Looked at before any navigation, since loading a page would discard a challenge the user
        // may be halfway through.
        if (visible_challenge_snapshot("detected").value("visible", false)) {
            try {
                page.bring_to_front();
            } catch (const std::exception&) {
            }
            return;
        }
    } catch (const std::exception&) {
    }

    std::string target = TARGET_URL();
    if (!challenge_url.empty()) {
        const std::string host = host_of(challenge_url);
        const std::string domain = yandex_domain();
        // The length test must come first: the sizes are unsigned, so a 5-character host less a
        // 9-character domain would wrap to a huge offset and compare would throw.
        const bool yandex_host =
            host.size() >= domain.size() &&
            host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
        // The challenge's own address is opened only if its host ends with the domain and the
        // address mentions a captcha; otherwise the usual target stays.
        if (yandex_host && unicode_lower(challenge_url).find("captcha") != std::string::npos)
            target = challenge_url;
    }
    if (stopping()) return;
    // Counted before the call, so a navigation that fails or times out is still in the totals.
    ++own_requests_.page_loads;
    try {
        page.goto_(target, "domcontentloaded", NAVIGATION_TIMEOUT_MS);
    } catch (const std::exception&) {
    }
    if (stopping()) return;
    try {
        page.bring_to_front();
    } catch (const std::exception&) {
    }
    try {
        if (stopping() || visible_challenge_snapshot("after_open").value("visible", false)) return;
    } catch (const std::exception&) {
    }

    bool filled = false;
    for (const char* selector : PHRASE_BOX_SELECTORS) {
        if (stopping()) return;
        try {
            Locator box = page.locator(selector);
            if (box.count() == 0) continue;
            // If filling fails, for instance on a hidden box, the outer handler moves on to the
            // next selector. The scroll below has its own handler, so its failure does not cause a
            // second fill.
            box.first().fill(MANUAL_CHECK_PHRASE, FILL_TIMEOUT_MS);
            try {
                box.first().scroll_into_view_if_needed(SCROLL_TIMEOUT_MS);
            } catch (const std::exception&) {
            }
            log(
                fmt::format("Браузер подготовлен для ручной проверки: вспомогательная Exact-фраза "
                            "«{}».",
                            MANUAL_CHECK_PHRASE));
            filled = true;
            break;
        } catch (const std::exception&) {
        }
    }
    // Without the phrase in place the button is not pressed at all.
    if (!filled) {
        log("Не удалось автоматически найти поле фраз в Direct. Chromium оставлен открытым для "
            "ручной проверки.",
            "WARN");
        return;
    }

    if (stopping()) return;
    bool clicked = false;
    try {
        clicked = click_show_result_once();
    } catch (const std::exception&) {
    }
    // The page's own button posts the forecast form.
    if (clicked) ++own_requests_.forecast_posts;
    if (!clicked) {
        log("Не удалось автоматически нажать «Посчитать». Chromium оставлен открытым; нажмите "
            "кнопку вручную один раз.",
            "WARN");
        return;
    }
    // Eight rounds with half a second before each give the challenge at least four seconds to
    // appear; a stop cuts the wait short.
    for (int i = 0; i < SURFACE_SNAPSHOTS; ++i) {
        if (clock_.wait(&env_.events.stop, 0.5)) return;
        try {
            if (visible_challenge_snapshot("after_show_result").value("visible", false)) {
                log("CAPTCHA появилась в Chromium. Пройдите её вручную и затем нажмите «Проверка "
                    "пройдена — продолжить».",
                    "WARN");
                return;
            }
        } catch (const std::exception&) {
        }
    }
    log("Кнопка расчёта нажата, но видимая CAPTCHA пока не определена. Chromium оставлен "
        "открытым; при необходимости нажмите «Посчитать» вручную один раз.",
        "WARN");
}

// Collects up to ten ways to find the button (three by role, six by selector, one through the
// form) and then tries them in that order, returning true after the first control that takes the
// click. False means that nothing could be clicked.
bool Run::click_show_result_once() {
    Page& page = *page_;
    std::vector<std::pair<std::string, Locator>> strategies;
    for (const char* name : BUTTON_NAMES)
        strategies.emplace_back(std::string("button:") + name, page.get_by_role("button", name));
    for (const char* name : BUTTON_NAMES) {
        for (const std::string& selector :
             {fmt::format("button:has-text(\"{}\")", name),
              fmt::format("input[type=\"submit\"][value*=\"{}\"]", name)}) {
            strategies.emplace_back("selector:" + selector, page.locator(selector));
        }
    }
    // The calculation form's own controls, found through the phrase box.
    for (const char* selector : PHRASE_BOX_SELECTORS) {
        try {
            Locator box = page.locator(selector);
            if (box.count() == 0) continue;
            // The nearest enclosing form, so controls elsewhere on the page are left out.
            Locator form = box.first().locator("xpath=ancestor::form[1]");
            if (form.count() > 0) {
                strategies.emplace_back(
                    "phrase_form_submit",
                    form.first().locator("button, input[type=\"submit\"], input[type=\"button\"]"));
            }
        } catch (const std::exception&) {
        }
        // Placed after the handler, so the first selector that finds a box settles the search, and
        // so does one whose lookup fails; only an empty match goes on to the next.
        break;
    }

    for (const auto& [name, controls] : strategies) {
        int count = 0;
        try {
            count = std::min(controls.count(), MAX_MATCHES);
        } catch (const std::exception&) {
            continue;
        }
        for (int i = 0; i < count; ++i) {
            Locator control = controls.nth(i);
            try {
                if (!control.is_visible()) continue;
                std::string label;
                // The label is sought in the text, then in value (where a submit input keeps its
                // caption), then in aria-label. Each read may fail without ruling the control out.
                try {
                    label = control.inner_text(LABEL_TIMEOUT_MS);
                } catch (const std::exception&) {
                }
                if (label.empty()) {
                    try {
                        label = control.get_attribute("value").value_or("");
                    } catch (const std::exception&) {
                    }
                }
                if (label.empty()) {
                    try {
                        label = control.get_attribute("aria-label").value_or("");
                    } catch (const std::exception&) {
                    }
                }
                // The form strategy picks up every button in the form, so a label with none of the
                // known stems, such as «Отменить», is passed over. A blank label is let through;
                // the other strategies have already matched by caption.
                if (name == "phrase_form_submit") {
                    const std::string words = unicode_lower(trimmed(label));
                    const bool fits = std::any_of(
                        FORM_LABEL_WORDS.begin(), FORM_LABEL_WORDS.end(),
                        [&](const char* w) { return words.find(w) != std::string::npos; });
                    if (!words.empty() && !fits) continue;
                }
                try {
                    control.scroll_into_view_if_needed(SCROLL_TIMEOUT_MS);
                } catch (const std::exception&) {
                }
                control.click(CLICK_TIMEOUT_MS);
                Json record = Json::object();
                record["at"] = now_iso();
                record["strategy"] = name;
                // Cut by characters, not bytes: 120 Cyrillic letters take 240 bytes, and a cut
                // inside one would leave invalid UTF-8 in the JSON.
                record["label"] = prefix(label, 120);
                record["challenge_number"] = challenge_number_;
                record["stage"] = challenge_stage_;
                diagnostic("challenge_surface_trigger_clicked", record);
                log("Для показа ручной CAPTCHA автоматически нажата обычная кнопка Direct: «" +
                    (label.empty() ? std::string("Посчитать") : label) + "».");
                try {
                    // Gives the page time to react before the caller starts looking for a
                    // challenge; a failed pause does not undo the click.
                    page.wait_for_timeout(1200);
                } catch (const std::exception&) {
                }
                return true;
            } catch (const std::exception&) {
                // A control that cannot be clicked: the next one.
            }
        }
    }
    Json record = Json::object();
    record["at"] = now_iso();
    record["challenge_number"] = challenge_number_;
    record["stage"] = challenge_stage_;
    diagnostic("challenge_surface_trigger_not_found", record);
    return false;
}

// Reports a challenge as visible when the body text holds a known phrase or at least one
// captcha-like element is showing. Failed reads count as nothing found, so false means "not seen",
// not "not there". Every call also writes its result to the diagnostics.
Json Run::visible_challenge_snapshot(const std::string& phase) {
    Page& page = *page_;
    Json snapshot = Json::object();
    snapshot["at"] = now_iso();
    snapshot["phase"] = phase;
    snapshot["challenge_number"] = challenge_number_;
    snapshot["stage"] = challenge_stage_.empty() ? "unknown" : challenge_stage_;
    std::string url;
    try {
        url = safe_endpoint(page.url());
    } catch (const std::exception&) {
    }
    snapshot["url"] = url;
    bool visible = false;
    Json found = Json::array();
    try {
        // If the body cannot be read, only the text test is lost; the element test below still
        // runs.
        const std::string text =
            unicode_lower(page.locator("body").inner_text(BODY_TEXT_TIMEOUT_MS));
        for (const char* phrase : CHALLENGE_PHRASES) {
            if (text.find(phrase) != std::string::npos) {
                found.push_back(phrase);
                visible = true;
            }
        }
    } catch (const std::exception&) {
    }
    long long nodes = 0;
    for (const char* selector : CAPTCHA_NODE_SELECTORS) {
        try {
            Locator matches = page.locator(selector);
            const int count = std::min(matches.count(), MAX_MATCHES);
            for (int i = 0; i < count; ++i) {
                try {
                    // Counts hits, not distinct elements: an image with "captcha" in both its src
                    // and its class adds two. Only zero or more than zero matters for the verdict.
                    nodes += matches.nth(i).is_visible() ? 1 : 0;
                } catch (const std::exception&) {
                }
            }
        } catch (const std::exception&) {
        }
    }
    if (nodes > 0) visible = true;
    snapshot["visible"] = visible;
    snapshot["visible_text"] = std::move(found);
    snapshot["visible_captcha_nodes"] = nodes;
    diagnostic("challenge_surface_snapshot", snapshot);
    return snapshot;
}

// Shows the seconds left after a passed check and returns when they run out. The stop is checked
// on every round, even for a zero pause.
void Run::cooldown_countdown(double seconds) {
    seconds = std::max(0.0, seconds);
    const double end = clock_.wall() + seconds;
    long long shown = -1;
    for (;;) {
        check_stop(STOP_IN_RUN);
        const double left = std::max(0.0, end - clock_.wall());
        // Rounds up, so 29.4 seconds left shows as 30. Less than a millisecond over a whole second
        // is ignored, so 29.0005 shows as 29 rather than jumping back to 30.
        double whole = std::floor(left);
        if (left - whole >= 0.001) whole += 1;
        const auto remaining = static_cast<long long>(whole);
        // The loop polls about four times a second, but the window hears only of a changed number;
        // starting from -1 makes sure the first one is sent.
        if (remaining != shown) {
            shown = remaining;
            host_.set_status(
                fmt::format("Проверка пройдена. Продолжение через {} сек…", remaining));
        }
        if (left <= 0) return;
        // The last wait is shortened to the time left, so the pause does not overrun by a full
        // poll.
        wait(&env_.events.stop, std::min(POLL_SECONDS, left));
    }
}

// A silent pause that a stop interrupts by exception. The time is tested before the stop, so a
// zero or negative pause returns without looking at the stop at all; a caller that needs that
// check must make it itself.
void Run::sleep_interruptible(double seconds) {
    const double end = clock_.wall() + std::max(0.0, seconds);
    for (;;) {
        const double left = end - clock_.wall();
        if (left <= 0) return;
        check_stop(STOP_IN_RUN);
        wait(&env_.events.stop, std::min(POLL_SECONDS, left));
    }
}

}  // namespace tallyfern
