// The HTTP client's tests: a job with one file, as the engine keeps them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "records/filestatus.h"
#include "records/statusreport.h"

namespace httpclienttest {

struct Job {
  // `expected` is the size the file was announced with; -1: `total`.
  Job(const std::wstring& uri, uint64_t total, int64_t expected = -1) {
    auto f = std::make_unique<FileStatus>(uri, L"C:\\target.bin", L"job", L"C:\\state.dat", total, 0);
    f->ExpectedSize = expected < 0 ? static_cast<int64_t>(total) : expected;
    f->State = FileStatus::GetRanges;
    f->Report = &report;
    file = report.AddFile(std::move(f));
    file->Report = &report;
    report.BytesTotal = total;
  }
  uint64_t fileComplete() {
    Basalt::SharedGuard guard(file->lock);
    return file->BytesComplete;
  }
  int32_t error() {
    Basalt::SharedGuard guard(report.lock);
    return report.Error;
  }
  StatusReport report;
  FileStatus* file = nullptr;
};

}  // namespace httpclienttest
