// The settings tab: language, registration as an audio program, update
// check, background analysis with the analysis cache, and the shortcuts.
// The tab body itself is settings_tab (panels.h).
#pragma once

#include <string>
#include <string_view>

#include "text/result.h"

namespace qd {

struct App;
struct Config;

// Stores `code` ("auto", "de" or "en") as the language and switches the
// interface when it differs from the stored one.
void choose_language(Config& config, std::string_view code);

// Registers the executable at `exe_path` as an audio program for the
// current user, with the program's icon; gives the error text on failure.
Status register_current_exe(std::string_view exe_path);

// The registration buttons: the status line tells the outcome.
void register_program(App& app);
void remove_registration(App& app);

// Empties the analysis cache and forgets the computed analysis of every
// listed file (the loaded file's analysis stays).
void clear_analysis_cache(App& app);

// The host name of an address such as "https://host:443/path" ("" when it
// has none).
std::string url_host(std::string_view url);

// The note under the update checkbox, naming the update server's host.
std::string update_check_note(std::string_view host);

}  // namespace qd
