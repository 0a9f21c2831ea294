#pragma once
// The page-API scripts, in the order every web view receives them: the core object
// (window.__KESH__), then deep link, dialog, notification, opener, os, process, shell, updater.

#include <string>
#include <vector>

namespace page_api {

std::vector<std::string> scripts();

} // namespace page_api
