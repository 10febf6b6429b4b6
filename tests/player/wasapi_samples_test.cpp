// The tones' mono 16-bit frames as WASAPI endpoints of each shape take them
// (wasapi_samples.h).
#include "wasapi_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

using wasapi_samples::Format;
using wasapi_samples::Sample;

// Full scale both ways, zero, the least step both ways, half scale; and the
// float each becomes, worked out by hand (x / 32768, exact in a float).
constexpr std::int16_t kFrames[] = {32767, -32768, 0, -1, 1, 16384, -16384};
constexpr float kAsFloat[] = {0.999969482421875f, -1.0f, 0.0f, -0.000030517578125f, 0.000030517578125f, 0.5f, -0.5f};
constexpr std::int64_t kCount = sizeof kFrames / sizeof kFrames[0];
constexpr unsigned char kUntouched = 0xa5;

struct EndpointCase {
    const char* name;
    Sample sample;
    int channels;
    std::int64_t sample_bytes;
};
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class EndpointSamples : public testing::TestWithParam<EndpointCase> {};

// Every frame's sample on every channel, in order, and nothing written past them.
TEST_P(EndpointSamples, CarryEachFrameOnEveryChannel) {
    const EndpointCase& c = GetParam();
    const Format format{c.sample, c.channels};
    const std::int64_t length = kCount * c.channels * c.sample_bytes;
    std::vector<unsigned char> out(static_cast<std::size_t>(length) + 64, kUntouched);
    EXPECT_EQ(wasapi_samples::convert(kFrames, kCount, format, out.data()), length);
    EXPECT_EQ(wasapi_samples::bytes_per_frame(format), c.channels * c.sample_bytes);
    for (std::int64_t i = 0; i < kCount; ++i) {
        for (int ch = 0; ch < c.channels; ++ch) {
            const unsigned char* at = out.data() + (i * c.channels + ch) * c.sample_bytes;
            if (c.sample == Sample::kFloat32) {
                float v;
                std::memcpy(&v, at, sizeof v);
                EXPECT_EQ(v, kAsFloat[i]) << "frame " << i << " channel " << ch;
            } else {
                std::int16_t v;
                std::memcpy(&v, at, sizeof v);
                EXPECT_EQ(v, kFrames[i]) << "frame " << i << " channel " << ch;
            }
        }
    }
    for (std::size_t b = static_cast<std::size_t>(length); b < out.size(); ++b) {
        ASSERT_EQ(out[b], kUntouched) << "written past the frames, at byte " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Wasapi, EndpointSamples,
                         testing::Values(EndpointCase{"Int16Mono", Sample::kInt16, 1, 2},
                                         EndpointCase{"Int16Stereo", Sample::kInt16, 2, 2},
                                         EndpointCase{"Int16FivePointOne", Sample::kInt16, 6, 2},
                                         EndpointCase{"FloatMono", Sample::kFloat32, 1, 4},
                                         // What Windows' engine usually mixes in.
                                         EndpointCase{"FloatStereo", Sample::kFloat32, 2, 4},
                                         EndpointCase{"FloatFivePointOne", Sample::kFloat32, 6, 4}),
                         ByName());

}  // namespace
