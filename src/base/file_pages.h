// Handing back the pages of the program's own files once the work that touched them is over.
#pragma once

namespace trelm::base {

// Unmaps every page of this process's file mappings that holds nothing but the file's own
// bytes: read-only mappings (the program's and its libraries' code and constants) without a
// private copy of any page. A start runs much code once, and the kernel maps a whole
// page-cache folio (up to 2 MiB) around each page it touches, so a process at rest keeps
// most of its code resident; afterwards only what runs again comes back, from the page cache
// on its first touch. Writable mappings and any mapping with a changed page are left alone,
// so no byte of the process's memory changes. Returns the kB it unmapped.
long ReleaseFilePages();

}  // namespace trelm::base
