/*
 * Checks the WAV reader against a table of built files, then the playing path with a device name
 * meant not to open, so that no sound hardware is needed. The playing tests collect log lines in a
 * shared vector behind a mutex, because a line may come from a sound's own thread. The fixture
 * installs that sink and the device name before a test, and afterwards waits for the sounds before
 * it puts the defaults back.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Platform/Sound/Sound.h"
#include "Platform/Sound/WavFile.h"
#include "TestSupport/TempDir.h"
#include "WavFixture.h"

namespace {

using namespace vkSound_n;
using namespace soundtest;

TEST(WavFile, ParsesPCMAndBoundsEveryChunk) {
  // 400 bytes in frames of 2 channels * 2 bytes are the 100 frames the first case expects.
  const std::string samples(400, '\x11');
  const std::string good = Riff(Format(2, 44100, 16) + Chunk("data", samples));
  const struct {
    const char* name;
    std::string file;
    int result;
    // 0 for a refused file: samples are stored only on success, so none are counted even when the
    // format was already read.
    uint64_t frames;
  } cases[] = {
      {"stereo 16-bit", good, e_WavOk, 100},
      {"mono 8-bit after an odd chunk", Riff(Chunk("LIST", "abc") + Format(1, 8000, 8) + Chunk("data", "12345")),
       e_WavOk, 5},
      {"partial last frame dropped", Riff(Format(2, 22050, 16) + Chunk("data", std::string(7, 'x'))), e_WavOk, 1},
      {"24-bit", Riff(Format(1, 48000, 24) + Chunk("data", std::string(9, 'x'))), e_WavOk, 3},
      {"cut inside the RIFF header", good.substr(0, 10), e_WavTruncated, 0},
      {"cut inside a chunk header", Riff(Format(1, 8000, 8) + "da"), e_WavTruncated, 0},
      {"cut inside the data", good.substr(0, good.size() - 1), e_WavChunkTooLarge, 0},
      {"RIFF size past the end", Riff(Format(1, 8000, 8) + Chunk("data", "ab"), 2), e_WavChunkTooLarge, 0},
      {"data size past the end", Riff(Format(1, 8000, 8) + Chunk("data", "ab", 0xFFFFFFF0u)), e_WavChunkTooLarge, 0},
      {"format size past the end", Riff(Chunk("fmt ", std::string(16, '\0'), 0x7FFFFFFF)), e_WavChunkTooLarge, 0},
      {"not RIFF", "RIFX" + good.substr(4), e_WavNotRiff, 0},
      {"not WAVE", good.substr(0, 8) + "AVI " + good.substr(12), e_WavNotRiff, 0},
      {"float samples", Riff(Format(1, 8000, 32, 3) + Chunk("data", "abcd")), e_WavNotPCM, 0},
      {"9 channels", Riff(Format(9, 8000, 8) + Chunk("data", "abcdefghi")), e_WavBadFormat, 0},
      {"12-bit", Riff(Format(1, 8000, 12) + Chunk("data", "ab")), e_WavBadFormat, 0},
      {"short format", Riff(Chunk("fmt ", std::string(14, '\0')) + Chunk("data", "ab")), e_WavBadFormat, 0},
      {"data first", Riff(Chunk("data", "ab") + Format(1, 8000, 8)), e_WavNoFormat, 0},
      {"no data", Riff(Format(1, 8000, 8)), e_WavNoData, 0},
  };
  for (const auto& c : cases) {
    WavSound_s sound;
    EXPECT_EQ(ParseWav(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size(), sound), c.result) << c.name;
    EXPECT_EQ(sound.FrameCount(), c.frames) << c.name;
  }
  WavSound_s sound;
  ASSERT_EQ(ParseWav(reinterpret_cast<const uint8_t*>(good.data()), good.size(), sound), e_WavOk);
  EXPECT_EQ(sound.m_nChannels, 2);
  EXPECT_EQ(sound.m_nSampleRate, 44100u);
  EXPECT_EQ(sound.m_nBitsPerSample, 16);
  EXPECT_EQ(std::string(sound.m_Samples.begin(), sound.m_Samples.end()), samples);
}

std::mutex s_LinesLock;
std::vector<std::string> s_Lines;
// Runs on whichever thread logs. The text is copied into the vector, so the pointer need not stay
// valid after the call.
void RecordLine(const char* line) {
  std::lock_guard<std::mutex> lock(s_LinesLock);
  s_Lines.push_back(line);
}

class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_Lines.clear();
    SetSoundLog(&RecordLine);
    SetSoundDevice("vk_no_such_sound_device");
  }
  void TearDown() override {
    // The wait comes first, so that no sound of this test is still under way when the device and
    // the sink change.
    WaitForSounds();
    SetSoundDevice(nullptr);
    SetSoundLog(nullptr);
  }
  testsupport::TempDir_c m_Dir;
};

// PlaySound succeeds here although the device cannot open: it answers for the file alone. The wait
// makes the number of lines final before it is checked.
TEST_F(SoundTest, WithoutTheDeviceOneLineIsLogged) {
  const std::string path = m_Dir.File("done.wav");
  // 1600 bytes of mono 16-bit samples are 800 frames, a tenth of a second at 8000 Hz.
  testsupport::WriteFile(path, Riff(Format(1, 8000, 16) + Chunk("data", std::string(1600, '\0'))));
  EXPECT_TRUE(PlaySound(path.c_str()));
  WaitForSounds();
  ASSERT_EQ(s_Lines.size(), 1u);
  EXPECT_NE(s_Lines[0].find("vk_no_such_sound_device"), std::string::npos) << s_Lines[0];
}

// The refusal is known when PlaySound returns, so no wait is needed. The four bytes "RIFF" stop
// short of the 12-byte header, and missing.wav is never written.
TEST_F(SoundTest, BadFilesAreRefusedWithOneLine) {
  const std::string bad = m_Dir.File("bad.wav");
  testsupport::WriteFile(bad, "RIFF");
  for (const std::string& path : {bad, m_Dir.File("missing.wav")}) {
    // Cleared for each path, so that the count of one belongs to this path alone.
    s_Lines.clear();
    EXPECT_FALSE(PlaySound(path.c_str())) << path;
    ASSERT_EQ(s_Lines.size(), 1u) << path;
    EXPECT_NE(s_Lines[0].find(path), std::string::npos) << s_Lines[0];
  }
}

}  // namespace
