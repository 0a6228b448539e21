// SPDX-License-Identifier: MIT
// A conversation with a device in one window: wirelisten -q and wiretalk --raw --eol cr
// on one port, the keys typed at a terminal in canonical mode, and a responder at the
// far end that echoes every byte and answers AT with OK. Either program may end first.

#include "pty_harness.h"
#include "wire_expect.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {
namespace {

const std::string kAnswer = "OK\r\n";
const std::string kProbe = "#";     // sent until the listener shows it, so it is reading
const std::string kLastProbe = "."; // sent once it has: the last the listener shows

// The device: echoes each byte it gets and answers "AT\r" with OK, until destroyed.
class Responder {
  public:
    explicit Responder(const PtyCable &cable)
        : thread_([this, &cable] {
              std::string line;
              while (!stop_) {
                  const std::string got = cable.ReadAvailable(4096, milliseconds(20));
                  for (char c : got) {
                      cable.Write(std::string(1, c));
                      line += c;
                      if (c == '\r') {
                          if (line == "AT\r") {
                              cable.Write(kAnswer);
                          }
                          line.clear();
                      }
                  }
                  std::lock_guard<std::mutex> hold(mutex_);
                  heard_ += got;
              }
          }) {}
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    std::string heard() {
        std::lock_guard<std::mutex> hold(mutex_);
        return heard_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string heard_;
    std::thread thread_;
};

enum class EndsFirst { kTalker, kListener };

class ConversationTest : public ::testing::TestWithParam<EndsFirst> {
  protected:
    void SetUp() override {
        struct termios tio;
        ASSERT_EQ(tcgetattr(keyboard.slave(), &tio), 0);
        tio.c_iflag |= ICRNL; // Enter sends CR; the program reads an LF
        tio.c_lflag |= ICANON;
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tio.c_cc[VEOF] = 4;
        ASSERT_EQ(tcsetattr(keyboard.slave(), TCSANOW, &tio), 0);

        Process::Options listening;
        listening.input_pipe = false;
        listening.args = {"-q", "-l", log, "ttyS1"};
        listener = port.Start(kListener, listening);
        ASSERT_TRUE(Eventually(
            [&] {
                port.cable.Write(kProbe);
                return listener->ReadOutputContaining(kProbe, milliseconds(50));
            },
            kDeadline, milliseconds(0)));
        // The probes sent before the open flushed the port's input are gone; those sent
        // since show, a slow start's late ones too. One has shown, so the port is open and
        // a last probe sent now shows, after every other that can.
        port.cable.Write(kLastProbe);
        ASSERT_TRUE(listener->ReadOutputContaining(kLastProbe)) << listener->output();
        probes = listener->output().size();
        EXPECT_EQ(listener->output().find_first_not_of(kProbe), probes - 1)
            << "more than the probes shown: " << listener->output();

        Process::Options talking;
        talking.input_pipe = false;
        talking.input_file = keyboard.slave_name();
        talking.args = {"--raw", "--eol", "cr", "ttyS0"};
        talker = StartReady(port, kTalker, talking);
        responder = std::make_unique<Responder>(port.cable);
    }

    // What the listener showed after its probes, once it holds text.
    std::string ShownOnceItHolds(const std::string &text) {
        listener->ReadOutputUntil(
            [&](const std::string &out) { return out.find(text, probes) != std::string::npos; });
        return listener->output().substr(probes);
    }

    OnePort port;
    PtyCable keyboard;
    const std::string log = port.dir.File("device.log");
    std::unique_ptr<Process> listener;
    std::unique_ptr<Process> talker;
    std::unique_ptr<Responder> responder;
    size_t probes = 0;
};

TEST_P(ConversationTest, AnswersArriveWholeAndEveryLineReachesTheDeviceOnce) {
    keyboard.Write("AT\r");
    EXPECT_EQ(ShownOnceItHolds(kAnswer), "AT\r" + kAnswer) << "the echo, then the answer";
    keyboard.Write("ATI\rq\r");
    EXPECT_EQ(ShownOnceItHolds("q\r"), "AT\r" + kAnswer + "ATI\rq\r");

    std::string later; // what the device says or hears once one program has ended
    if (GetParam() == EndsFirst::kTalker) {
        keyboard.Write("\x04"); // Ctrl-D
        EXPECT_EQ(talker->Wait(), 0);
        port.cable.Write("RING\r\n");
        later = "RING\r\n";
        EXPECT_EQ(ShownOnceItHolds(later), "AT\r" + kAnswer + "ATI\rq\r" + later)
            << "the listener goes on";
        listener->Signal(SIGINT);
        EXPECT_EQ(listener->Wait(), 128 + SIGINT);
    } else {
        listener->Signal(SIGINT);
        EXPECT_EQ(listener->Wait(), 128 + SIGINT);
        keyboard.Write("AT\r");
        EXPECT_TRUE(Eventually([&] { return responder->heard().size() == 12; }))
            << "the talker goes on: " << responder->heard();
        keyboard.Write("\x04");
        EXPECT_EQ(talker->Wait(), 0);
    }
    std::string heard = responder->heard();
    EXPECT_EQ(heard,
              std::string("AT\rATI\rq\r") + (GetParam() == EndsFirst::kListener ? "AT\r" : ""))
        << "each line typed, once, with its CR";
    listener->ReadOutputFor(kDeadline);
    EXPECT_EQ(ReadFile(log), listener->output()) << "the log holds what was shown, exactly";
}

INSTANTIATE_TEST_SUITE_P(Ends, ConversationTest,
                         ::testing::Values(EndsFirst::kTalker, EndsFirst::kListener),
                         [](const ::testing::TestParamInfo<EndsFirst> &info) {
                             return std::string(info.param == EndsFirst::kTalker ? "TalkerFirst"
                                                                                 : "ListenerFirst");
                         });

} // namespace
} // namespace wiretest
