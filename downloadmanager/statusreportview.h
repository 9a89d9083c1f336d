// The read-only view of a job's StatusReport handed to status listeners, and
// the listener interface itself.
//
// Both interfaces are laid out in the COM style (query, add-reference and
// release first) but are not reference-counted: their owners delete them
// through the concrete type.
#pragma once
#include <cstdint>
#include <string>

class StatusReport;

class IDownloadManagerStatusReport {
 public:
  virtual int32_t QueryInterface(const void* iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // The job's error and byte counts; returns the complete flag. total,
  // complete and percent are required; error may be null.
  virtual bool GetComplete(int32_t* error, int64_t* total, int64_t* complete, int32_t* percent) = 0;
  virtual uint32_t GetFileCount() = 0;
  // File `index` in the order the files were added: its Uri into the
  // caller's buffer (`size` characters) and its counts. 0, or a DM_API_ result.
  virtual int32_t GetFileDetails(uint32_t index, wchar_t** buffer, uint32_t size, int64_t* total,
                                 int64_t* complete, int32_t* percent) = 0;

 protected:
  ~IDownloadManagerStatusReport() = default;
};

// Valid only during the call that hands it out: it points at a report it
// does not own and reads it without taking its lock (its user holds the
// manager's lock on that report).
class DownloadManagerStatusReport : public IDownloadManagerStatusReport {
 public:
  explicit DownloadManagerStatusReport(StatusReport* report) : report_(report) {}
  virtual ~DownloadManagerStatusReport() = default;

  int32_t QueryInterface(const void* iid, void** object) override { return 0; }
  uint32_t AddRef() override { return 0; }
  uint32_t Release() override { return 0; }
  bool GetComplete(int32_t* error, int64_t* total, int64_t* complete, int32_t* percent) override;
  uint32_t GetFileCount() override;
  int32_t GetFileDetails(uint32_t index, wchar_t** buffer, uint32_t size, int64_t* total, int64_t* complete,
                         int32_t* percent) override;

 private:
  StatusReport* report_;
};

// The download manager calls this back with a job's status.
class IDownloadManagerStatusUpdate {
 public:
  virtual int32_t QueryInterface(const void* iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // Called on the manager's status thread; `report` is valid only during the
  // call, so a listener copies what it needs.
  virtual void ReportStatus(const wchar_t* jobName, IDownloadManagerStatusReport* report) = 0;

 protected:
  ~IDownloadManagerStatusUpdate() = default;
};
