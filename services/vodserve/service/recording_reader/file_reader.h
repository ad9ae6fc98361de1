// How the playback service reads a recording's files: from this host's
// disks, from the archivist node that holds them (its download route), or
// from the one configured object store (Vosq "quanlo", KS3, or an S3
// store for "s3" and any other word).
//
// A ranged read that comes back shorter than asked from a remote node or an
// object store is an error ("short read ..."), never data: the bytes a
// reader hands on are always the bytes of the file.  Local reads may stop
// at the end of a file that is shorter than its row says (the frame reader
// treats that as the end of the recording).
//
// Paths of local recordings must be absolute and hold no ".." component.
//
// Threads: a StorageSet is filled at start and only read afterwards; each
// FileReader belongs to one session (its prefetch task included).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "storage/storage.h"
#include "utils/error.h"

namespace vodserve::recording_reader {

using archivist::storage::FileReader;

struct StorageSet {
    // The configured provider ("quanlo", "ks3", "local", "s3", ...).
    std::string provider = "local";
    // This node's LAN address (`api_service.lan_addr`).
    std::string lanAddr;
    std::shared_ptr<archivist::storage::Client> objectStore;  // null for "local"
    std::shared_ptr<archivist::storage::Client> local;
    std::shared_ptr<archivist::storage::Client> remote;
};

// (exists, error): a missing path is (false, no error); any other failure of
// the status call is (false, that error).
svc::Error CheckFileExists(const std::string &path, bool &exists);

// The reader of one file of a recording stored under `provider`, in
// `bucket`, held by the node `archivistIP`.
svc::Error createFileReader(const StorageSet &set, const std::string &provider, const std::string &bucket,
                            const std::string &path, const std::string &archivistIP,
                            std::shared_ptr<FileReader> &out);

// The process's set, made from the configuration (the object-store client
// of `vosq.provider`, the remote client on `archivist.listening_port`).  A
// store that cannot be started ends the process.
void InitStorageClient();
std::shared_ptr<StorageSet> ProcessStorage();
void SetProcessStorage(std::shared_ptr<StorageSet> set);

}  // namespace vodserve::recording_reader
