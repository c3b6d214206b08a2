// The proxy-core executables and the China lists on disk: written into the data directory
// from what the program carries, reused when an earlier start wrote the same bytes, taken
// from a configured path, or downloaded and checked against a configured SHA-256.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "platform/os.h"
#include "provision/write.h"

namespace trelm::provision {

// The advice that ends an out-of-space message.
inline const base::Sentinel ErrDataDirTooSmall{
    "小根盘/内存盘设备上请在配置里把 data_dir 指到有空间的分区(例如 NAS 的数据卷),再重启 trelm"};

// A configured executable that root must not run: someone other than root owns it or may
// change it.
inline const base::Sentinel ErrUnsafeOverride{
    "以 root 运行时指定的可执行文件必须属于 root,且组和其他用户不可写"};

// Whether this process has root's rights (its effective user ID is 0).
bool RunningAsRoot();

// How provisioning sees the machine; tests replace parts of it.
struct Environment {
  // The platform and architecture the executables are for (release file names).
  std::string_view os = platform::kOS;
  std::string_view arch = "amd64";
  FreeSpaceProbe free_space = FreeSpace;
  // Whether this process runs with root's rights (then a configured executable must be
  // root's and writable by nobody else); an empty function counts as root.
  std::function<bool()> running_as_root = RunningAsRoot;
  // The whole download, connection to last byte.
  base::Duration download_timeout = std::chrono::seconds(120);
};

// Where one proxy-core executable comes from.
struct ExecutableSource {
  // The configuration's data_dir.
  std::string data_dir;
  // A configured executable to use as it is ("" for none).
  std::string override_path;
  // The executable the program carries ("" when the build carries none).
  std::string_view carried;
  std::string carried_version;
  // Where to download it when nothing is carried ("" for the default, where one exists).
  std::string download_url;
  // The download's expected SHA-256, 64 lower-case hex digits.
  std::string sha256;
};

// The build carries no executable of the proxy core and none is configured to be used or
// downloaded: the link cannot be carried until one is added.
inline const base::Sentinel ErrCoreNotCarried{"no proxy core executable is carried or configured"};

// What a person reads when a link of `link_kind` ("shadowsocks", "reality", ...) needs the
// proxy core `core` ("sing-box", "brook") that this build does not carry: which core, and
// the ways to add it.
std::string MissingCoreSentence(std::string_view link_kind, std::string_view core);

// The path of the sing-box executable to run, writing "<data_dir>/sing-box" (0755) and its
// marker (0644) when they are missing or stale.
base::Result<std::string> EnsureSingbox(const ExecutableSource& source,
                                        const Environment& env = {});
// The same for brook ("<data_dir>/brook").
base::Result<std::string> EnsureBrook(const ExecutableSource& source,
                                      const Environment& env = {});

struct ListPaths {
  std::string domain;
  std::string cidr4;
};

// Writes "china_domain.txt" and "china_cidr4.txt" (0644) into data_dir, each only when it
// does not exist yet: afterwards the files belong to the list refresh.
base::Result<ListPaths> EnsureLists(const std::string& data_dir, std::string_view domain_list,
                                    std::string_view cidr4_list,
                                    const Environment& env = {});

// "<data_dir>/china_domain.txt".
std::string ChinaDomainPath(std::string_view data_dir);

}  // namespace trelm::provision
