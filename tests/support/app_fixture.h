// Test support for the application object's folder and file list
// operations: an App without window or audio, and worker starters that
// record the jobs instead of running them.
#pragma once

#include <memory>
#include <vector>

#include "app/app.h"
#include "app/folder_model.h"

namespace qd::testing {

struct RecordedJobs {
  std::vector<LoadJob> loads;
  std::vector<MetadataJob> metadata;
  std::vector<AnalysisJob> analyses;
};

// Replaces the process-wide worker starters for its lifetime.
class FakeWorkers {
 public:
  FakeWorkers() : saved_(worker_starters()) {
    auto jobs = jobs_;
    worker_starters().load = [jobs](LoadJob j) { jobs->loads.push_back(std::move(j)); return true; };
    worker_starters().metadata = [jobs](MetadataJob j) { jobs->metadata.push_back(std::move(j)); return true; };
    worker_starters().analysis = [jobs](AnalysisJob j) { jobs->analyses.push_back(std::move(j)); return true; };
  }
  ~FakeWorkers() { worker_starters() = saved_; }
  FakeWorkers(const FakeWorkers&) = delete;
  FakeWorkers& operator=(const FakeWorkers&) = delete;

  RecordedJobs& jobs() { return *jobs_; }

 private:
  std::shared_ptr<RecordedJobs> jobs_ = std::make_shared<RecordedJobs>();
  WorkerStarters saved_;
};

inline std::unique_ptr<App> make_test_app() {
  auto [tx, rx] = make_ui_channel();
  return std::make_unique<App>(std::move(tx), std::move(rx));
}

}  // namespace qd::testing
