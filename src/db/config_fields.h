#pragma once
// The fields of a transfer configuration that a user sets, declared once: the
// table declaration, the form binding, the API, the exports, the field checks
// and the form iterate this list. The bookkeeping fields (ID, CreatedBy, the
// related account and the two instants) are not in it. A new field is one
// line here (in the record's order) plus its migration.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "db/records.h"

namespace ferrix::db {

enum class FieldSide : uint8_t { kNone, kSource, kDest };

// What a field is to its side, the same on both sides: the form and the
// remote definitions find a side's host, bucket, ... by it.
enum class FieldPart : uint8_t {
  kOther,
  kType,
  kPath,
  kHost,
  kPort,
  kUser,
  kPassword,
  kKeyFile,
  kBucket,
  kRegion,
  kAccessKey,
  kSecretKey,
  kEndpoint,
  kShare,
  kDomain,
  kPassive,
};

// Storage kinds as bits, in the order of kStorageKinds.
enum KindBit : unsigned {
  kLocalKind = 1 << 0,
  kSftpKind = 1 << 1,
  kFtpKind = 1 << 2,
  kSmbKind = 1 << 3,
  kS3Kind = 1 << 4,
  kMinioKind = 1 << 5,
  kB2Kind = 1 << 6,
};
inline constexpr unsigned kAnyKind = (1 << 7) - 1;
inline constexpr unsigned kNoKind = 0;

// The bit of a storage kind's name, 0 for an unknown one.
constexpr unsigned KindBitOf(std::string_view kind) {
  for (unsigned i = 0; i < std::size(kStorageKinds); ++i) {
    if (kStorageKinds[i] == kind) return 1u << i;
  }
  return 0;
}

using ConfigMember =
    std::variant<std::string TransferConfig::*, int64_t TransferConfig::*, bool TransferConfig::*>;
// The declared default of a column (the same alternatives as the store's).
using ConfigDefault = std::variant<std::monostate, bool, int64_t, std::string_view>;

struct ConfigField {
  std::string_view key;    // the form key; also the column, unless secret
  std::string_view json;   // the member name in the API and the exports
  std::string_view model;  // the form's data member
  std::string_view label;  // as the field checks name it
  ConfigMember member;
  FieldSide side = FieldSide::kNone;
  FieldPart part = FieldPart::kOther;
  // The kinds of its side whose form block holds its input (kAnyKind: shown
  // outside the blocks, kNoKind: no input of its own).
  unsigned kinds = kAnyKind;
  bool secret = false;  // never stored, never shown again
  bool not_null = false;
  ConfigDefault def = std::monostate{};

  constexpr std::string TransferConfig::*text() const {
    auto p = std::get_if<std::string TransferConfig::*>(&member);
    return p != nullptr ? *p : nullptr;
  }
  constexpr int64_t TransferConfig::*number() const {
    auto p = std::get_if<int64_t TransferConfig::*>(&member);
    return p != nullptr ? *p : nullptr;
  }
  constexpr bool TransferConfig::*flag() const {
    auto p = std::get_if<bool TransferConfig::*>(&member);
    return p != nullptr ? *p : nullptr;
  }
};

namespace config_fields {
using T = TransferConfig;
using enum FieldSide;
using enum FieldPart;
inline constexpr FieldSide S = kSource;
inline constexpr FieldSide D = kDest;
inline constexpr unsigned kRemote = kSftpKind | kFtpKind | kSmbKind;  // kinds with a host
inline constexpr unsigned kBuckets = kS3Kind | kMinioKind | kB2Kind;
inline constexpr unsigned kAll = kAnyKind;
inline constexpr unsigned kHidden = kNoKind;
inline constexpr bool kSecret = true;
inline constexpr bool kNotNull = true;
inline constexpr bool k_ = false;

// clang-format off
inline constexpr ConfigField kConfigFields[] = {
// key                  json                 model               label                     member                 side  part        kinds                      secret   not null  default
{"name",                "Name",              "name",             "name",                   &T::Name,              kNone, kOther,    kAll,                      k_,      kNotNull},
{"source_type",         "SourceType",        "sourceType",       "source type",            &T::SourceType,        S,    kType,      kAll,                      k_,      kNotNull},
{"source_path",         "SourcePath",        "sourcePath",       "source path",            &T::SourcePath,        S,    kPath,      kAll,                      k_,      kNotNull},
{"source_host",         "SourceHost",        "sourceHost",       "source host",            &T::SourceHost,        S,    kHost,      kRemote},
{"source_port",         "SourcePort",        "sourcePort",       "source port",            &T::SourcePort,        S,    kPort,      kSftpKind,                 k_,      k_,       int64_t{22}},
{"source_user",         "SourceUser",        "sourceUser",       "source user",            &T::SourceUser,        S,    kUser,      kRemote},
{"source_password",     "SourcePassword",    "sourcePassword",   "source password",        &T::SourcePassword,    S,    kPassword,  kRemote,                   kSecret},
{"source_key_file",     "SourceKeyFile",     "sourceKeyFile",    "source key file",        &T::SourceKeyFile,     S,    kKeyFile,   kSftpKind},
{"source_bucket",       "SourceBucket",      "sourceBucket",     "source bucket",          &T::SourceBucket,      S,    kBucket,    kBuckets},
{"source_region",       "SourceRegion",      "sourceRegion",     "source region",          &T::SourceRegion,      S,    kRegion,    kS3Kind},
{"source_access_key",   "SourceAccessKey",   "sourceAccessKey",  "source access key",      &T::SourceAccessKey,   S,    kAccessKey, kBuckets},
{"source_secret_key",   "SourceSecretKey",   "sourceSecretKey",  "source secret key",      &T::SourceSecretKey,   S,    kSecretKey, kBuckets,                  kSecret},
{"source_endpoint",     "SourceEndpoint",    "sourceEndpoint",   "source endpoint",        &T::SourceEndpoint,    S,    kEndpoint,  kS3Kind | kMinioKind},
{"source_share",        "SourceShare",       "sourceShare",      "source share",           &T::SourceShare,       S,    kShare,     kSmbKind},
{"source_domain",       "SourceDomain",      "sourceDomain",     "source domain",          &T::SourceDomain,      S,    kDomain,    kSmbKind},
{"source_passive_mode", "SourcePassiveMode", "sourcePassiveMode","source passive mode",    &T::SourcePassiveMode, S,    kPassive,   kHidden,                   k_,      k_,       true},
{"file_pattern",        "FilePattern",       "filePattern",      "file pattern",           &T::FilePattern,       kNone, kOther,    kAll,                      k_,      k_,       std::string_view("*")},
{"output_pattern",      "OutputPattern",     "outputPattern",    "output pattern",         &T::OutputPattern,     kNone, kOther,    kAll},
{"destination_type",    "DestinationType",   "destinationType",  "destination type",       &T::DestinationType,   D,    kType,      kAll,                      k_,      kNotNull},
{"destination_path",    "DestinationPath",   "destinationPath",  "destination path",       &T::DestinationPath,   D,    kPath,      kAll,                      k_,      kNotNull},
{"dest_host",           "DestHost",          "destHost",         "destination host",       &T::DestHost,          D,    kHost,      kRemote},
{"dest_port",           "DestPort",          "destPort",         "destination port",       &T::DestPort,          D,    kPort,      kSftpKind,                 k_,      k_,       int64_t{22}},
{"dest_user",           "DestUser",          "destUser",         "destination user",       &T::DestUser,          D,    kUser,      kRemote},
{"dest_password",       "DestPassword",      "destPassword",     "destination password",   &T::DestPassword,      D,    kPassword,  kRemote,                   kSecret},
{"dest_key_file",       "DestKeyFile",       "destKeyFile",      "destination key file",   &T::DestKeyFile,       D,    kKeyFile,   kSftpKind},
{"dest_bucket",         "DestBucket",        "destBucket",       "destination bucket",     &T::DestBucket,        D,    kBucket,    kBuckets},
{"dest_region",         "DestRegion",        "destRegion",       "destination region",     &T::DestRegion,        D,    kRegion,    kS3Kind},
{"dest_access_key",     "DestAccessKey",     "destAccessKey",    "destination access key", &T::DestAccessKey,     D,    kAccessKey, kBuckets},
{"dest_secret_key",     "DestSecretKey",     "destSecretKey",    "destination secret key", &T::DestSecretKey,     D,    kSecretKey, kBuckets,                  kSecret},
{"dest_endpoint",       "DestEndpoint",      "destEndpoint",     "destination endpoint",   &T::DestEndpoint,      D,    kEndpoint,  kS3Kind | kMinioKind},
{"dest_share",          "DestShare",         "destShare",        "destination share",      &T::DestShare,         D,    kShare,     kSmbKind},
{"dest_domain",         "DestDomain",        "destDomain",       "destination domain",     &T::DestDomain,        D,    kDomain,    kSmbKind},
{"dest_passive_mode",   "DestPassiveMode",   "destPassiveMode",  "destination passive mode", &T::DestPassiveMode, D,    kPassive,   kHidden,                   k_,      k_,       true},
{"archive_path",        "ArchivePath",       "archivePath",      "archive path",           &T::ArchivePath,       kNone, kOther,    kAll},
{"archive_enabled",     "ArchiveEnabled",    "archiveEnabled",   "archive enabled",        &T::ArchiveEnabled,    kNone, kOther,    kAll,                      k_,      k_,       false},
{"rclone_flags",        "RcloneFlags",       "rcloneFlags",      "rclone flags",           &T::RcloneFlags,       kNone, kOther,    kAll},
{"worker_tag",          "WorkerTag",         "workerTag",        "worker tag",             &T::WorkerTag,         kNone, kOther,    kAll},
};
// clang-format on
}  // namespace config_fields

using config_fields::kConfigFields;

// The field of one side with the given part (every side has one of each).
constexpr const ConfigField& SideField(FieldSide side, FieldPart part) {
  for (const ConfigField& f : kConfigFields) {
    if (f.side == side && f.part == part) return f;
  }
  throw "no such field";  // not reached: each side declares every part but kOther
}

// The value of a side's text field.
inline const std::string& SideText(const TransferConfig& c, FieldSide side, FieldPart part) {
  return c.*SideField(side, part).text();
}

}  // namespace ferrix::db
