// A test fixture that runs under a German locale, whose decimal separator is a comma, as GTK leaves the
// process for many users. The locale is compiled into a private folder (LOCPATH), so the machine needs only
// the locales package's sources.
#pragma once

#include "kesp/testing/temporary_folder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kesp::Testing
{
class CommaLocaleTest : public ::testing::Test
{
protected:
    TemporaryFolder temporary;
    const std::filesystem::path folder = temporary.path();

    void SetUp() override
    {
        const std::string command = "localedef -i de_DE -f ISO-8859-1 '" + (folder / "de_DE").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << "the locales package provides the de_DE source";
        ::setenv("LOCPATH", folder.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE"), nullptr);
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
};
} // namespace kesp::Testing
