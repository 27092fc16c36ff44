// The application's name, company and version, read once from the embedded "AppInfo.json" (group
// "AppInfo"). The application-data folder, the crash reporter and the product's version record use it.
#pragma once

#include <string>
#include <string_view>

namespace kesp::Platform
{

struct AppInfo
{
    std::string name;
    std::string company;
    std::string version;
};

// Read on the first call of any reader here, under a one-time initialisation; never re-read.
const AppInfo& getAppInfo();
std::string_view getAppInfoName();
std::string_view getApplicationVersion();

// The AppInfo name; else the executable's file name without its extension; else "kesp".
std::string getApplicationName();

namespace detail
{
// The record read from the text of "AppInfo.json"; fields that cannot be read stay empty.
AppInfo parseAppInfo(std::string_view json);
} // namespace detail

} // namespace kesp::Platform
