// The Windows executable as built: what the file says it is, and how it runs under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "pe_image.h"
#include "wine_launch.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

class WindowsExecutable : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(read_pe(TICKER_WINDOWS_BINARY, &pe_, &error)) << TICKER_WINDOWS_BINARY << ": " << error;
    }
    PeImage pe_;
};

TEST_F(WindowsExecutable, IsA64BitConsoleProgram) {
    EXPECT_EQ(pe_.machine, 0x8664) << "not x86-64";
    EXPECT_EQ(pe_.magic, 0x20b) << "not PE32+";
    EXPECT_EQ(pe_.subsystem, 3) << "not the console subsystem";
}

// Its own clock and tone: the precise clock looked up at run time, so that
// it starts on Windows 7 too, and WASAPI through COM; nothing from a DLL
// that Windows lacks, and not kernel32's GetSystemTime or Beep.
TEST_F(WindowsExecutable, ReadsThePreciseClockPlaysThroughWasapiAndNeedsNoDllWindowsLacks) {
    const std::vector<std::string> shipped_with_windows = {"kernel32.dll", "msvcrt.dll", "ole32.dll"};
    std::map<std::string, std::vector<std::string>> by_dll;
    for (const auto& [dll, functions] : pe_.imports) {
        EXPECT_NE(std::find(shipped_with_windows.begin(), shipped_with_windows.end(), lower(dll)),
                  shipped_with_windows.end())
            << "imports " << dll;
        by_dll[lower(dll)] = functions;
    }
    const auto imports = [&by_dll](const char* dll, const char* function) {
        const auto& f = by_dll[dll];
        return std::find(f.begin(), f.end(), function) != f.end();
    };
    for (const char* function : {"GetSystemTime", "Beep", "GetSystemTimePreciseAsFileTime"}) {
        EXPECT_FALSE(imports("kernel32.dll", function)) << function << " imported";
    }
    for (const char* function : {"GetSystemTimeAsFileTime", "QueryPerformanceCounter", "GetProcAddress"}) {
        EXPECT_TRUE(imports("kernel32.dll", function)) << function << " not from KERNEL32";
    }
    EXPECT_TRUE(imports("ole32.dll", "CoCreateInstance"));
}

TEST_F(WindowsExecutable, CarriesItsManifest) {
    ASSERT_EQ(pe_.manifests.size(), 1u);
    const std::string& m = pe_.manifests.front();
    EXPECT_NE(m.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
    const char* const supported_os[] = {
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10
    };
    for (const char* id : supported_os) {
        EXPECT_NE(m.find(std::string("<supportedOS Id=\"") + id + "\"/>"), std::string::npos) << id;
    }
}

TEST_F(WindowsExecutable, CarriesTheProjectsVersionInItsVersionResource) {
    ASSERT_EQ(pe_.versions.size(), 1u);
    VersionInfo v;
    std::string error;
    ASSERT_TRUE(read_version_info(pe_.versions.front(), &v, &error)) << error;
    const std::vector<std::uint16_t> numbers = {TICKER_VERSION_MAJOR, TICKER_VERSION_MINOR, TICKER_VERSION_PATCH, 0};
    EXPECT_EQ(v.file_version, numbers);
    EXPECT_EQ(v.product_version, numbers);
    EXPECT_EQ(v.language, "040904B0") << "not U.S. English in Unicode";
    const std::map<std::string, std::string> strings = {
        {"FileDescription", TICKER_DESCRIPTION},
        {"FileVersion", TICKER_VERSION},
        {"InternalName", "ticker"},
        {"LegalCopyright", "Copyright (c) " TICKER_COPYRIGHT},
        {"OriginalFilename", "ticker.exe"},
        {"ProductName", "ticker"},
        {"ProductVersion", TICKER_VERSION},
    };
    EXPECT_EQ(v.strings, strings);
}

// A link time in the header would make every rebuild differ.
TEST_F(WindowsExecutable, CarriesNoLinkTime) { EXPECT_EQ(pe_.timestamp, 0u); }

// Where Windows has no audio endpoint (Wine with none of its drivers), the
// lines keep their pace and nothing else is written.
TEST(WindowsUnderWine, WritesTheSecondsOneALineInOrderThroughAPipeWithNoAudioEndpoint) {
    Command cmd;
    cmd.argv = wine_launch();
    cmd.argv.push_back(TICKER_WINDOWS_BINARY);
    cmd.extra_env = {"WINEPREFIX=" WINE_PREFIX, "WINEDEBUG=-all", "WINEDLLOVERRIDES=winepulse.drv,winealsa.drv=d"};
    ChildProcess child(cmd);
    // Wine itself takes a few seconds to start; the first second is not announced.
    auto line = child.read_line(seconds(20));
    ASSERT_TRUE(line.has_value()) << "no line from ticker.exe";
    int last = std::stoi(*line);
    for (int i = 0; i < 3; ++i) {
        line = child.read_line(milliseconds(2500));
        ASSERT_TRUE(line.has_value()) << "line " << i + 2 << " did not arrive in time";
        EXPECT_EQ(std::stoi(*line), (last + 1) % 60);
        last = std::stoi(*line);
    }
    child.kill_and_wait();
    EXPECT_EQ(child.take_stderr(), "");
}

}  // namespace
