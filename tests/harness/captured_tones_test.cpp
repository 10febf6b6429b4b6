// The check that the sound tests rest on: tones written to a WAV file here,
// one a second, some left out or spoiled, against the lines they stand for.
#include "captured_tones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "temp_dir.h"
#include "timed_capture.h"
#include "tone_samples.h"

namespace {

struct PlayedTone {
    int value;
    int at_ms;             // where in the recording it starts; before it (below 0), only its end is in it
    bool cut = false;      // stops dead halfway, as a tone cut by a dying server
    bool dropout = false;  // 5 ms of silence 28 ms in, as a stream that ran dry for a moment
};

void put_u32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void put_u16(std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }

void write_wav(const std::string& path, const std::vector<PlayedTone>& tones, int seconds) {
    constexpr unsigned kRate = tone_samples::kRate;
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds) * kRate, 0);
    for (const PlayedTone& t : tones) {
        const bool high = t.value == 0;
        std::vector<std::int16_t> tone = tone_samples::synthesize(high ? 1000 : 200, high ? 101 : 100);
        if (t.cut) {
            tone.resize(tone.size() / 2);
        }
        if (t.dropout) {
            std::fill_n(tone.begin() + 28 * kRate / 1000, 5 * kRate / 1000, 0);
        }
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(t.at_ms) * kRate / 1000;
        const std::ptrdiff_t skip = std::max<std::ptrdiff_t>(0, -at);
        const std::ptrdiff_t room = static_cast<std::ptrdiff_t>(samples.size()) - at;
        const std::ptrdiff_t end = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(tone.size()), room);
        std::copy(tone.begin() + skip, tone.begin() + end, samples.begin() + at + skip);
    }
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    put_u32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, kRate);
    put_u32(out, kRate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_bytes);
    out.append(reinterpret_cast<const char*>(samples.data()), data_bytes);
    std::ofstream(path, std::ios::binary) << out;
}

struct MatchCase {
    const char* name;
    std::vector<PlayedTone> tones;
    std::size_t may_miss;
    bool holds;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// The lines are 58 59 0 1 2, one a second; the recording is six seconds.
const MatchCase kMatches[] = {
    {"EveryTone", {{58, 0}, {59, 1000}, {0, 2000}, {1, 3000}, {2, 4000}}, 0, true},
    {"OneMissingWhereNoneMayGo", {{58, 0}, {0, 2000}, {1, 3000}, {2, 4000}}, 0, false},
    {"OneMissingWhereOneMayGo", {{58, 0}, {0, 2000}, {1, 3000}, {2, 4000}}, 1, true},
    {"TheMinutesToneMissing", {{58, 0}, {59, 1000}, {1, 3000}, {2, 4000}}, 1, true},
    {"TheLastMissing", {{58, 0}, {59, 1000}, {0, 2000}, {1, 3000}}, 1, true},
    {"TwoMissingWhereOneMayGo", {{58, 0}, {0, 2000}, {2, 4000}}, 1, false},
    {"ACutToneWhereNoneMayGo", {{58, 0}, {59, 1000}, {0, 2000, true}, {1, 3000}, {2, 4000}}, 0, false},
    {"ACutToneWhereOneMayGo", {{58, 0}, {59, 1000}, {0, 2000, true}, {1, 3000}, {2, 4000}}, 1, true},
    {"ACutToneAndADropWhereOneMayGo", {{58, 0}, {59, 1000, true}, {0, 2000}, {2, 4000}}, 1, false},
    {"TheMinutesToneLow", {{58, 0}, {59, 1000}, {1, 2000}, {1, 3000}, {2, 4000}}, 0, false},
    {"OneToneTooMany", {{58, 0}, {59, 1000}, {0, 2000}, {1, 3000}, {2, 4000}, {3, 5000}}, 1, false},
};

class TonesFollowValues : public testing::TestWithParam<MatchCase> {};

TEST_P(TonesFollowValues, HoldsOnlyForWholeTonesInOrderWithTheMissesAllowed) {
    TempDir dir;
    const std::string wav = dir.file("tones.wav");
    write_wav(wav, GetParam().tones, 6);
    const std::vector<int> lines = {58, 59, 0, 1, 2};
    for (const bool spaced : {false, true}) {
        EXPECT_EQ(static_cast<bool>(tones_follow_values(wav, lines, ToneCheck{spaced, false, GetParam().may_miss})),
                  GetParam().holds)
            << (spaced ? "spaced" : "not spaced");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TonesFollowValues, testing::ValuesIn(kMatches), ByName());

// Spaced, a tone after a dropped one is due two seconds after the one before.
TEST(TonesFollowValues, SpacedFindsATonePlayedLateAfterADrop) {
    TempDir dir;
    const std::string wav = dir.file("tones.wav");
    const std::vector<int> lines = {58, 59, 0, 1, 2};
    write_wav(wav, {{58, 0}, {0, 2500}, {1, 3000}, {2, 4000}}, 6);  // 59's dropped, 0's half a second late
    EXPECT_TRUE(tones_follow_values(wav, lines, ToneCheck().missing_up_to(1)));
    EXPECT_FALSE(tones_follow_values(wav, lines, ToneCheck().a_second_apart().missing_up_to(1)));
}

// The recording runs on past the last line read: a drop before the end still
// counts, and the tones after the end are not looked at.
TEST(TonesFollowValues, ADropIsFoundThoughMoreTonesFollowTheLastLine) {
    TempDir dir;
    const std::string wav = dir.file("tones.wav");
    write_wav(wav, {{58, 0}, {0, 2000}, {1, 3000}, {2, 4000}, {3, 5000}}, 6);
    const std::vector<int> lines = {58, 59, 0, 1};
    EXPECT_FALSE(tones_follow_values(wav, lines, ToneCheck().more_after_the_last()));
    EXPECT_TRUE(tones_follow_values(wav, lines, ToneCheck().more_after_the_last().missing_up_to(1)));
    EXPECT_TRUE(tones_follow_values(wav, lines, ToneCheck().a_second_apart().more_after_the_last().missing_up_to(1)));
}

// A recording begun late: the tones of lines before the first value's are
// left out, one cut by the recording's start among them, and every value's
// own tone is still held to the rules.
TEST(TonesFollowValues, EarlierTonesAreLeftOutAndEveryValuesIsStillLookedAt) {
    TempDir dir;
    const std::string wav = dir.file("tones.wav");
    const std::vector<int> lines = {58, 59, 0};
    const auto check = ToneCheck().a_second_apart().earlier_up_to(2);
    write_wav(wav, {{57, -50}, {58, 950}, {59, 1950}, {0, 2950}}, 4);
    EXPECT_TRUE(tones_follow_values(wav, lines, check));
    write_wav(wav, {{57, 50}, {58, 1050}, {59, 2050}, {0, 3050}}, 4);  // the earlier line's whole
    EXPECT_FALSE(tones_follow_values(wav, lines, ToneCheck().a_second_apart()));
    EXPECT_TRUE(tones_follow_values(wav, lines, check));
    write_wav(wav, {{56, -50}, {57, 950}, {58, 1950}, {59, 2950}, {0, 3950}}, 5);
    EXPECT_TRUE(tones_follow_values(wav, lines, check));
    write_wav(wav, {{57, -50}, {58, 950}, {59, 1950}}, 4);  // 0's missing
    EXPECT_FALSE(tones_follow_values(wav, lines, check));
    write_wav(wav, {{57, -50}, {58, 950}, {59, 1950, true}, {0, 2950}}, 4);  // 59's cut
    EXPECT_FALSE(tones_follow_values(wav, lines, check));
    write_wav(wav, {{57, -50}, {58, 950}, {59, 2200}, {0, 2950}}, 4);  // 59's late
    EXPECT_FALSE(tones_follow_values(wav, lines, check));
}

// What the recording's own edges cut is the recording's: a tone it began or
// ended inside is not judged, and the line it was for has none. A tone cut
// anywhere inside it is the program's, an earlier line's included.
struct EdgeCase {
    const char* name;
    std::vector<PlayedTone> tones;
    int seconds;
    ToneCheck check;
    bool holds;
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

const EdgeCase kEdges[] = {
    // Lines 58 59 0.
    {"BegunInsideAnEarlierTone", {{57, -50}, {58, 950}, {59, 1950}, {0, 2950}}, 4, {}, true},
    {"EndedInsideALaterTone", {{58, 0}, {59, 1000}, {0, 2000}, {1, 2950}}, 3, {}, true},
    {"BegunInsideTheFirstLinesTone", {{58, -50}, {59, 950}, {0, 1950}}, 3, {}, false},
    {"EndedInsideTheLastLinesTone", {{58, 0}, {59, 1000}, {0, 1950}}, 2, {}, false},
    {"ADropoutInside", {{58, 0}, {59, 1000, false, true}, {0, 2000}}, 3, {}, false},
    {"AnEarlierLinesToneWhereNoneMayLead", {{57, 20}, {58, 1000}, {59, 2000}, {0, 3000}}, 4, {}, false},
    {"ADropoutInAnEarlierLinesToneThatMayLead",
     {{57, 20, false, true}, {58, 1000}, {59, 2000}, {0, 3000}},
     4,
     ToneCheck().earlier_up_to(2),
     false},
    {"AWholeEarlierLinesToneThatMayLead",
     {{57, 20}, {58, 1000}, {59, 2000}, {0, 3000}},
     4,
     ToneCheck().earlier_up_to(2),
     true},
};

class AtTheRecordingsEdges : public testing::TestWithParam<EdgeCase> {};

TEST_P(AtTheRecordingsEdges, OnlyTonesWhollyInsideAreJudged) {
    TempDir dir;
    const std::string wav = dir.file("tones.wav");
    write_wav(wav, GetParam().tones, GetParam().seconds);
    EXPECT_EQ(static_cast<bool>(tones_follow_values(wav, {58, 59, 0}, GetParam().check)), GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(Cases, AtTheRecordingsEdges, testing::ValuesIn(kEdges), ByName());

}  // namespace

namespace {

// A timed recording placed after the first change it is to judge less the
// most a tone may lead its second: that tone may have begun before it.
TEST(TonesAtChanges, ARecordingBegunTooLateForTheFirstChangeIsRefused) {
    constexpr std::int64_t kSecond = 1000000000;
    const std::vector<std::int64_t> changes = {10 * kSecond, 11 * kSecond};
    const std::vector<wav_analysis::Segment> tones = {{48000, 52800}, {96000, 100800}};
    SinkTimes times;
    times.origin = 9 * kSecond;  // tones at 10 s and 11 s, at their changes
    const auto heard = tones_at_changes(changes, tones, times);
    ASSERT_EQ(heard.size(), 2u);
    ASSERT_TRUE(heard[0].has_value() && heard[1].has_value());
    EXPECT_EQ(heard[0]->onset, 0);
    EXPECT_NEAR(static_cast<double>(heard[1]->end), 100e6, 1e3);
    times.origin = changes.front() - 49000000;
    EXPECT_THROW(tones_at_changes(changes, tones, times), std::runtime_error);
}

}  // namespace
