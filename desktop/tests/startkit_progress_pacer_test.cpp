// The pacing of an install run's progress events: what reaches the sink, in
// which order, for lines that come faster or slower than the interval.
#include "startkit/progress_pacer.hpp"

#include "testing/desktop/recording_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sk = korvane_desktop::startkit;
using korvane_testing::RecordingSink;
using namespace std::chrono_literals;

sk::StartkitItem item(const std::string& id) {
  sk::StartkitItem i;
  i.id = id;
  i.label = id;
  return i;
}

// The events as "<id> <status> <message>".
std::vector<std::string> seen(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    const auto json = nlohmann::json::parse(e.json);
    out.push_back(json.at("id").get<std::string>() + " " + json.at("status").get<std::string>() + " " +
                  json.at("message").get<std::string>());
  }
  return out;
}

bool wait_for_count(const RecordingSink& sink, std::size_t count) {
  for (int i = 0; i < 500 && sink.events().size() < count; ++i) std::this_thread::sleep_for(10ms);
  return sink.events().size() >= count;
}

// One call to the pacer: a running line, a final "ok", or closing it.
struct Step {
  enum Kind { Running, Final, Close } kind;
  std::string id;
  std::string message;
};

// Steps that come far faster than the interval (or with none), and what
// reaches the sink by the end of them.
struct Case {
  const char* name;
  std::chrono::milliseconds interval;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};

TEST(ProgressPacer, WhatReachesTheSink) {
  const auto long_wait = std::chrono::milliseconds(60'000);  // no timer fires within a case
  const std::vector<Case> cases = {
      {"the first line goes at once, the newest of the rest before the final status",
       long_wait,
       {{Step::Running, "a", "l1"}, {Step::Running, "a", "l2"}, {Step::Running, "a", "l3"}, {Step::Final, "a", "done"}},
       {"a running l1", "a running l3", "a ok done"}},
      {"a final status with nothing kept comes right after the first line",
       long_wait,
       {{Step::Running, "a", "l1"}, {Step::Final, "a", "done"}},
       {"a running l1", "a ok done"}},
      {"each item is paced on its own, and a final status sends every kept line first, in the order kept",
       long_wait,
       {{Step::Running, "a", "a1"}, {Step::Running, "b", "b1"}, {Step::Running, "b", "b2"}, {Step::Running, "a", "a2"},
        {Step::Running, "a", "a3"}, {Step::Final, "a", "done"}},
       {"a running a1", "b running b1", "b running b2", "a running a3", "a ok done"}},
      {"closing sends the kept line, and nothing reaches the sink afterwards",
       long_wait,
       {{Step::Running, "a", "l1"}, {Step::Running, "a", "l2"}, {Step::Close, "", ""}, {Step::Running, "a", "l3"},
        {Step::Final, "a", "done"}},
       {"a running l1", "a running l2"}},
      {"an interval of zero sends every line",
       0ms,
       {{Step::Running, "a", "l1"}, {Step::Running, "a", "l2"}, {Step::Running, "a", "l3"}, {Step::Final, "a", "done"}},
       {"a running l1", "a running l2", "a running l3", "a ok done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    {
      sk::ProgressPacer pacer(sink, c.interval);
      for (const auto& step : c.steps) {
        switch (step.kind) {
          case Step::Running: pacer.running(item(step.id), step.message); break;
          case Step::Final: pacer.send(item(step.id), sk::StartkitItemStatus::Ok, step.message, std::nullopt); break;
          case Step::Close: pacer.close(); break;
        }
      }
      EXPECT_EQ(seen(sink), c.expected);
    }
    EXPECT_EQ(seen(sink), c.expected) << "the pacer's end sent more";
  }
}

// Lines that stop coming: the newest kept one still arrives once its
// interval is over, without waiting for another event.
TEST(ProgressPacer, AKeptLineArrivesWhenItsIntervalIsOver) {
  RecordingSink sink;
  sk::ProgressPacer pacer(sink, 100ms);
  for (int i = 1; i <= 1000; ++i) pacer.running(item("a"), "line " + std::to_string(i));
  ASSERT_TRUE(wait_for_count(sink, 2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen(sink), (std::vector<std::string>{"a running line 1", "a running line 1000"}));
}

// A writer slower than the interval loses no line, even when the timer
// runs late.
TEST(ProgressPacer, LinesFartherApartThanTheIntervalAllArrive) {
  RecordingSink sink;
  std::vector<std::string> expected;
  {
    sk::ProgressPacer pacer(sink, 20ms);
    for (int i = 1; i <= 6; ++i) {
      pacer.running(item("a"), "line " + std::to_string(i));
      expected.push_back("a running line " + std::to_string(i));
      std::this_thread::sleep_for(60ms);
    }
    pacer.send(item("a"), sk::StartkitItemStatus::Ok, "done", std::nullopt);
    expected.push_back("a ok done");
  }
  EXPECT_EQ(seen(sink), expected);
}

// The timer's sends and the run's own keep one order, from any thread.
TEST(ProgressPacer, LinesFromSeveralThreadsKeepEachItemsOrder) {
  RecordingSink sink;
  {
    sk::ProgressPacer pacer(sink, 1ms);
    std::vector<std::thread> writers;
    for (const char* id : {"a", "b", "c"}) {
      writers.emplace_back([&pacer, id] {
        for (int i = 1; i <= 20000; ++i) pacer.running(item(id), std::to_string(i));
        pacer.send(item(id), sk::StartkitItemStatus::Ok, "20001", std::nullopt);
      });
    }
    for (auto& w : writers) w.join();
  }
  std::map<std::string, std::vector<int>> numbers;
  for (const auto& line : seen(sink)) {
    const auto last_space = line.rfind(' ');
    numbers[line.substr(0, line.find(' '))].push_back(std::stoi(line.substr(last_space + 1)));
  }
  for (const auto& [id, got] : numbers) {
    SCOPED_TRACE(id);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), 1);
    EXPECT_EQ(got.back(), 20001);
    EXPECT_EQ(got[got.size() - 2], 20000) << "the last line came before the final status";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
  }
}

}  // namespace
