#pragma once

// A fake agent behind AgentInterface for the widget tests, which run in the
// offscreen Qt application of qt_offscreen.h.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_interface.h"
#include "tests/app/qt_offscreen.h"

namespace brimvale::testing {

inline void processEvents() {
  QCoreApplication::processEvents();
}

struct ConfigureCall {
  std::string relay;
  std::optional<std::string> enrollmentToken;
  bool operator==(const ConfigureCall&) const = default;
};

// Records every command; the test publishes snapshots and decides how the
// window-owned commands complete.
class FakeAgent final : public AgentInterface {
 public:
  struct Record {
    std::vector<ConfigureCall> configured;
    int revokes = 0;
    int stops = 0;
    int begins = 0;
    int finishes = 0;
    int accessRequests = 0;
    // What the next calibration or access request answers (nullopt = success).
    std::optional<std::string> nextFailure;
    SnapshotObserver observer;
  };

  explicit FakeAgent(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  void configure(std::string relay, std::optional<std::string> enrollmentToken) override {
    record_->configured.push_back({std::move(relay), std::move(enrollmentToken)});
  }
  void revoke() override { ++record_->revokes; }
  void start() override {}
  void stop() override { ++record_->stops; }
  void beginCalibration() override { ++record_->begins; }
  void finishCalibration() override { ++record_->finishes; }
  void refresh() override {}
  void beginCalibration(Completion done) override {
    ++record_->begins;
    done(record_->nextFailure);
  }
  void finishCalibration(Completion done) override {
    ++record_->finishes;
    done(record_->nextFailure);
  }
  void requestSyntheticKeyAccess(Completion done) override {
    ++record_->accessRequests;
    done(record_->nextFailure);
  }
  DeviceInformation localDeviceInformation() override { return {"test-computer", "model", "Linux", "1.0"}; }
  void subscribe(SnapshotObserver observer) override { record_->observer = std::move(observer); }

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace brimvale::testing
