// SPDX-License-Identifier: MIT
// Probe of the lab (exploration).

#include "lab_harness.h"
#include "pty_harness.h"
#include "wire_expect.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

class LabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!lab.Make(&why)) {
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        lab.TakeDown();
        EXPECT_FALSE(lab.AnyLeft());
    }
    Lab lab;
};

std::string JsonField(const std::string &line, const std::string &key) {
    const size_t at = line.find("\"" + key + "\": ");
    return at == std::string::npos ? ""
                                   : line.substr(at + key.size() + 4, line.find_first_of(",}", at) -
                                                                          at - key.size() - 4);
}

TEST_F(LabTest, Probe) {
    const char *fault = getenv("LAB_FAULT");
    const std::string f = fault ? fault : "none";
    std::vector<std::unique_ptr<Process>> listeners, talkers;
    for (int h = 0; h < Lab::kHosts; ++h) {
        for (int l = 0; l < Lab::kLinks; ++l) {
            const std::string n = std::to_string(h) + std::to_string(l);
            listeners.push_back(lab.Run("listen" + n, kListener.exe,
                                        {"--test", "--json", "--seconds", "20", "-b", "921600",
                                         lab.ReceivingUrl(h, l)}));
        }
    }
    for (int h = 0; h < Lab::kHosts; ++h) {
        for (int l = 0; l < Lab::kLinks; ++l) {
            const std::string n = std::to_string(h) + std::to_string(l);
            ASSERT_TRUE(Eventually([&] {
                return ReadFile(lab.File("listen" + n + ".err")).find("waiting for test blocks") !=
                       std::string::npos;
            })) << ReadFile(lab.File("listen" + n + ".err"));
        }
    }
    for (int h = 0; h < Lab::kHosts; ++h) {
        for (int l = 0; l < Lab::kLinks; ++l) {
            const std::string n = std::to_string(h) + std::to_string(l);
            talkers.push_back(lab.Run("talk" + n, kTalker.exe,
                                      {"--test", "--seconds", "3", "-b", "921600", lab.SendingUrl(h, l)}));
        }
    }
    std::this_thread::sleep_for(milliseconds(1000));
    const auto start = Clock::now();
    auto report = [&](const char *what) {
        fprintf(stderr, "%s at %.1f s:", what,
                std::chrono::duration<double>(Clock::now() - start).count());
        for (int l = 0; l < Lab::kLinks; ++l) {
            auto c = lab.Counts(1, l);
            fprintf(stderr, " [%llu taken %llu carried %llu dropped %zu pending]", c.taken, c.carried, c.dropped,
                    lab.ReceivingPending(1, l));
        }
        auto c = lab.Counts(0, 0);
        fprintf(stderr, " host0: %llu %llu\n", c.carried, c.dropped);
    };
    report("before");
    if (f == "cut") {
        auto r = lab.Cut(1);
        ASSERT_EQ(r.status, 0) << r.said;
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(milliseconds(500));
            report("cut");
        }
        r = lab.Mend(1);
        ASSERT_EQ(r.status, 0) << r.said;
    } else if (f == "restart") {
        lab.StopServer(1);
        report("stopped");
        std::this_thread::sleep_for(milliseconds(1000));
        ASSERT_TRUE(lab.StartServer(1));
    }
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(milliseconds(300));
        report("after");
    }
    for (size_t i = 0; i < talkers.size(); ++i) {
        const std::string n = std::to_string(i / 4) + std::to_string(i % 4);
        int ts = talkers[i]->Wait(milliseconds(30000));
        int ls = listeners[i]->Wait(milliseconds(30000));
        std::string out = ReadFile(lab.File("listen" + n + ".out"));
        std::string summary = out.substr(std::min(out.size(), out.rfind("{\"event\": \"summary\"")));
        auto cc = lab.Counts(i / 4, i % 4);
        fprintf(stderr, "carried %llu dropped %llu pending %zu\n", cc.carried, cc.dropped, lab.ReceivingPending(i/4, i%4));
        fprintf(stderr, "%s: talk %d listen %d: good %s lost %s damaged %s stray %s verdict %s\n",
                n.c_str(), ts, ls, JsonField(summary, "good").c_str(),
                JsonField(summary, "lost").c_str(), JsonField(summary, "damaged").c_str(),
                JsonField(summary, "stray_bytes").c_str(), JsonField(summary, "verdict").c_str());
        if (i / 4 == 1) {
            fprintf(stderr, "  talk out: %s talk err: %s  listen err: %s\n", ReadFile(lab.File("talk" + n + ".out")).c_str(),
                    ReadFile(lab.File("talk" + n + ".err")).c_str(),
                    ReadFile(lab.File("listen" + n + ".err")).c_str());
        }
    }
}

} // namespace
} // namespace wiretest
