#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

// The transfer tool as a run sees it: a few calls on folders in the tool's
// "remote:path" form. Two implementations: one tool process per call
// (ProcessTool) and one remote-control daemon per run (DaemonTool).
namespace ferrix::transfer {

// One entry of a folder's listing (not recursive).
struct ListedEntry {
  std::string name;
  int64_t size = 0;  // -1 when the tool does not know it
  bool is_dir = false;
};

// One file call: src_folder/src_name to dst_folder/dst_name.
struct FileCall {
  std::string src_folder, src_name;
  std::string dst_folder, dst_name;
  int64_t size = 0;  // as listed
};

// What the tool is doing right now.
struct ToolStats {
  int64_t bytes = 0;  // bytes of the calls under way
  double speed = 0;   // bytes per second, 0 when unknown
  std::vector<std::string> transferring;
};

// Errors carry the tool's own reason, its secrets already taken out.
class Tool {
 public:
  virtual ~Tool() = default;

  // Whether the folder holds anything matching include (recursively):
  // true when it holds nothing, nullopt when the tool cannot tell.
  virtual base::Result<std::optional<bool>> Empty(const std::string& folder,
                                                  const std::string& include) = 0;
  // The entries of the folder matching include.
  virtual base::Result<std::vector<ListedEntry>> List(const std::string& folder,
                                                      const std::string& include) = 0;
  // Moves one file under its new name; the bytes the tool carried.
  virtual base::Result<int64_t> MoveFile(const FileCall& call) = 0;
  // Copies one file; the bytes the tool carried.
  virtual base::Result<int64_t> CopyFile(const FileCall& call) = 0;
  virtual ToolStats Stats() = 0;
  // Stops the calls under way and refuses later ones; any thread, idempotent.
  virtual void Stop() = 0;
  // Why the tool can take no more calls when it ended by itself (a daemon
  // that was killed); nullopt while it works.
  virtual std::optional<std::string> Broken() = 0;
  // How many file calls may be under way at once.
  virtual int Parallel() const = 0;
};

}  // namespace ferrix::transfer
