// A temporary path of one test run: the process id keeps two suites that run at once (the
// normal and the sanitizer build, say) from sharing, and so clobbering, each other's files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

inline std::filesystem::path scratch_path(const std::string& stem)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = stem + "_" + std::to_string(::getpid());
    if (info)
        name += std::string("_") + info->name();
    return std::filesystem::temp_directory_path() / name;
}
