#include "components/config_form.h"

#include <string_view>

namespace ferrix::components {
namespace {

// The browser-side check of the form: the fields the chosen kinds need, then
// the fields every configuration needs. The server does not repeat it.
constexpr std::string_view kValidate =
    "validate() {"
    " const filled = (...values) => values.every((v) => v !== '' && v !== null && v !== undefined);"
    " const side = (type, host, user, password, keyFile, bucket, region, accessKey, secretKey,"
    " endpoint, share) => {"
    " switch (type) {"
    " case 'sftp': return filled(host, user) && (filled(password) || filled(keyFile));"
    " case 's3': return filled(bucket, region, accessKey, secretKey);"
    " case 'minio': return filled(bucket, endpoint, accessKey, secretKey);"
    " case 'b2': return filled(bucket, accessKey, secretKey);"
    " case 'smb': return filled(host, share, user, password);"
    " case 'ftp': return filled(host, user, password);"
    " default: return true;"
    " } };"
    " return side(this.sourceType, this.sourceHost, this.sourceUser, this.sourcePassword,"
    " this.sourceKeyFile, this.sourceBucket, this.sourceRegion, this.sourceAccessKey,"
    " this.sourceSecretKey, this.sourceEndpoint, this.sourceShare)"
    " && side(this.destinationType, this.destHost, this.destUser, this.destPassword,"
    " this.destKeyFile, this.destBucket, this.destRegion, this.destAccessKey,"
    " this.destSecretKey, this.destEndpoint, this.destShare)"
    " && filled(this.name, this.sourcePath, this.filePattern, this.destinationPath)"
    " && (!this.archiveEnabled || filled(this.archivePath));"
    " }";

struct Kind {
  Literal value;
  Literal label;
};
constexpr Kind kKinds[] = {
    {"local", "Local"},     {"sftp", "SFTP"}, {"s3", "S3"},   {"minio", "MinIO"},
    {"b2", "Backblaze B2"}, {"smb", "SMB"},   {"ftp", "FTP"},
};

// One input bound to its member of the data object; its id is its form key.
struct Field {
  Literal label;
  Literal key;
  Literal model;
  Literal type = "text";
  Literal placeholder = "";
  bool required = false;
  Literal hint = "";
  bool number = false;
};

void Input(Html& h, const Field& f) {
  h.Raw("<div>\n<label for=\"")
      .Raw(f.key)
      .Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">")
      .Raw(f.label)
      .Raw("</label>\n<input type=\"")
      .Raw(f.type)
      .Raw("\" id=\"")
      .Raw(f.key)
      .Raw("\" name=\"")
      .Raw(f.key)
      .Raw(f.number ? Literal("\" x-model.number=\"") : Literal("\" x-model=\""))
      .Raw(f.model)
      .Raw("\" class=\"form-input\"");
  if (!f.placeholder.view().empty()) h.Raw(" placeholder=\"").Raw(f.placeholder).Raw("\"");
  if (f.type.view() == "password")
    h.Raw(" autocomplete=\"new-password\"");
  else
    h.Raw(" autocomplete=\"off\"");
  if (f.required) h.Raw(" required");
  h.Raw(">\n");
  if (!f.hint.view().empty()) {
    h.Raw("<p class=\"mt-1 text-xs text-gray-500\">").Raw(f.hint).Raw("</p>\n");
  }
  h.Raw("</div>\n");
}

// The keys and data members of one side of a configuration.
struct Side {
  Literal type_label, type_key, type_model;
  Literal host_key, host_model;
  Literal port_key, port_model;
  Literal user_key, user_model;
  Literal password_key, password_model;
  Literal key_file_key, key_file_model;
  Literal key_upload_key;
  Literal bucket_key, bucket_model;
  Literal region_key, region_model;
  Literal access_key_key, access_key_model;
  Literal secret_key_key, secret_key_model;
  Literal endpoint_key, endpoint_model;
  Literal share_key, share_model;
  Literal domain_key, domain_model;
  Literal path_label, path_key, path_model;
  // `<template x-if="sourceType === '` and the like, so blocks can be opened
  // without building markup from parts at run time.
  Literal if_prefix;
  Literal path_placeholder;  // x-bind:placeholder expression
};

constexpr Side kSource{
    "Source Type",
    "source_type",
    "sourceType",
    "source_host",
    "sourceHost",
    "source_port",
    "sourcePort",
    "source_user",
    "sourceUser",
    "source_password",
    "sourcePassword",
    "source_key_file",
    "sourceKeyFile",
    "source_key_upload",
    "source_bucket",
    "sourceBucket",
    "source_region",
    "sourceRegion",
    "source_access_key",
    "sourceAccessKey",
    "source_secret_key",
    "sourceSecretKey",
    "source_endpoint",
    "sourceEndpoint",
    "source_share",
    "sourceShare",
    "source_domain",
    "sourceDomain",
    "Source Path",
    "source_path",
    "sourcePath",
    "<template x-if=\"sourceType === '",
    "sourceType === 'sftp' ? '/remote/path' : '/local/path'",
};

constexpr Side kDest{
    "Destination Type",
    "destination_type",
    "destinationType",
    "dest_host",
    "destHost",
    "dest_port",
    "destPort",
    "dest_user",
    "destUser",
    "dest_password",
    "destPassword",
    "dest_key_file",
    "destKeyFile",
    "dest_key_upload",
    "dest_bucket",
    "destBucket",
    "dest_region",
    "destRegion",
    "dest_access_key",
    "destAccessKey",
    "dest_secret_key",
    "destSecretKey",
    "dest_endpoint",
    "destEndpoint",
    "dest_share",
    "destShare",
    "dest_domain",
    "destDomain",
    "Destination Path",
    "destination_path",
    "destinationPath",
    "<template x-if=\"destinationType === '",
    "destinationType === 'sftp' ? '/remote/path' : '/local/path'",
};

void OpenBlock(Html& h, const Side& s, Literal kind) {
  h.Raw(s.if_prefix).Raw(kind).Raw("'\">\n<div class=\"grid grid-cols-1 gap-4 md:grid-cols-2\">\n");
}

void CloseBlock(Html& h) { h.Raw("</div>\n</template>\n"); }

void SideFields(Html& h, const Side& s, const std::string& current_kind,
                const std::string& local_note) {
  h.Raw(
       "<div class=\"space-y-4 rounded-lg border border-secondary-200 bg-secondary-50 p-4 "
       "dark:border-secondary-700\">\n<div>\n<label for=\"")
      .Raw(s.type_key)
      .Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">")
      .Raw(s.type_label)
      .Raw("</label>\n<select id=\"")
      .Raw(s.type_key)
      .Raw("\" name=\"")
      .Raw(s.type_key)
      .Raw("\" x-model=\"")
      .Raw(s.type_model)
      .Raw("\" class=\"form-input\">\n");
  for (const Kind& k : kKinds) {
    h.Raw("<option value=\"").Raw(k.value).Raw("\"");
    if (k.value.view() == current_kind) h.Raw(" selected");
    h.Raw(">").Raw(k.label).Raw("</option>\n");
  }
  h.Raw("</select>\n");
  if (!local_note.empty()) {
    h.Raw("<p class=\"local-note mt-1 text-xs text-gray-500\" x-show=\"")
        .Raw(s.type_model)
        .Raw(" === 'local'\">")
        .Text(local_note)
        .Raw("</p>\n");
  }
  h.Raw("</div>\n");

  OpenBlock(h, s, "sftp");
  Input(h, {.label = "Host",
            .key = s.host_key,
            .model = s.host_model,
            .placeholder = "sftp.example.com",
            .required = true});
  Input(h, {.label = "Port",
            .key = s.port_key,
            .model = s.port_model,
            .type = "number",
            .placeholder = "22",
            .required = true,
            .number = true});
  Input(h, {.label = "Username", .key = s.user_key, .model = s.user_model, .required = true});
  Input(h, {.label = "Password",
            .key = s.password_key,
            .model = s.password_model,
            .type = "password",
            .placeholder = "Password",
            .hint = "Either password or key file is required"});
  Input(h, {.label = "Key File Path",
            .key = s.key_file_key,
            .model = s.key_file_model,
            .placeholder = "/path/to/id_rsa"});
  // A key uploaded here is kept on the server (never shown again) and
  // replaces the typed path.
  h.Raw("<div>\n<label for=\"")
      .Raw(s.key_upload_key)
      .Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">Upload Private Key</label>\n")
      .Raw("<input type=\"file\" id=\"")
      .Raw(s.key_upload_key)
      .Raw("\" name=\"")
      .Raw(s.key_upload_key)
      .Raw("\" class=\"form-input\" x-on:change=\"if ($event.target.files.length) ")
      .Raw(s.key_file_model)
      .Raw(
          " = '(uploaded key)'\">\n<p class=\"mt-1 text-xs text-gray-500\">Stored on the server "
          "and never shown again; replaces the key file path.</p>\n</div>\n");
  CloseBlock(h);

  OpenBlock(h, s, "s3");
  Input(h, {.label = "Bucket",
            .key = s.bucket_key,
            .model = s.bucket_model,
            .placeholder = "my-bucket",
            .required = true});
  Input(h, {.label = "Region",
            .key = s.region_key,
            .model = s.region_model,
            .placeholder = "us-east-1",
            .required = true});
  Input(h, {.label = "Access Key",
            .key = s.access_key_key,
            .model = s.access_key_model,
            .required = true});
  Input(h, {.label = "Secret Key",
            .key = s.secret_key_key,
            .model = s.secret_key_model,
            .type = "password",
            .required = true});
  Input(h, {.label = "Endpoint",
            .key = s.endpoint_key,
            .model = s.endpoint_model,
            .placeholder = "https://s3.example.com"});
  CloseBlock(h);

  OpenBlock(h, s, "minio");
  Input(h, {.label = "Bucket",
            .key = s.bucket_key,
            .model = s.bucket_model,
            .placeholder = "my-bucket",
            .required = true});
  Input(h, {.label = "Endpoint",
            .key = s.endpoint_key,
            .model = s.endpoint_model,
            .placeholder = "https://minio.example.com:9000",
            .required = true});
  Input(h, {.label = "Access Key",
            .key = s.access_key_key,
            .model = s.access_key_model,
            .required = true});
  Input(h, {.label = "Secret Key",
            .key = s.secret_key_key,
            .model = s.secret_key_model,
            .type = "password",
            .required = true});
  CloseBlock(h);

  OpenBlock(h, s, "b2");
  Input(h, {.label = "Bucket",
            .key = s.bucket_key,
            .model = s.bucket_model,
            .placeholder = "my-bucket",
            .required = true});
  Input(h, {.label = "Access Key",
            .key = s.access_key_key,
            .model = s.access_key_model,
            .required = true});
  Input(h, {.label = "Secret Key",
            .key = s.secret_key_key,
            .model = s.secret_key_model,
            .type = "password",
            .required = true});
  CloseBlock(h);

  OpenBlock(h, s, "smb");
  Input(h, {.label = "Host",
            .key = s.host_key,
            .model = s.host_model,
            .placeholder = "fileserver.example.com",
            .required = true});
  Input(h, {.label = "Share",
            .key = s.share_key,
            .model = s.share_model,
            .placeholder = "share",
            .required = true});
  Input(h,
        {.label = "Domain", .key = s.domain_key, .model = s.domain_model, .placeholder = "domain"});
  Input(h, {.label = "Username", .key = s.user_key, .model = s.user_model, .required = true});
  Input(h, {.label = "Password",
            .key = s.password_key,
            .model = s.password_model,
            .type = "password",
            .placeholder = "Password",
            .required = true});
  CloseBlock(h);

  OpenBlock(h, s, "ftp");
  Input(h, {.label = "Host",
            .key = s.host_key,
            .model = s.host_model,
            .placeholder = "ftp.example.com",
            .required = true});
  Input(h, {.label = "Username", .key = s.user_key, .model = s.user_model, .required = true});
  Input(h, {.label = "Password",
            .key = s.password_key,
            .model = s.password_model,
            .type = "password",
            .placeholder = "Password",
            .required = true});
  CloseBlock(h);

  h.Raw("<div>\n<label for=\"")
      .Raw(s.path_key)
      .Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">")
      .Raw(s.path_label)
      .Raw("</label>\n<input type=\"text\" id=\"")
      .Raw(s.path_key)
      .Raw("\" name=\"")
      .Raw(s.path_key)
      .Raw("\" x-model=\"")
      .Raw(s.path_model)
      .Raw("\" x-bind:placeholder=\"")
      .Raw(s.path_placeholder)
      .Raw(
          "\" placeholder=\"/local/path\" class=\"form-input\" autocomplete=\"off\" required>\n"
          "</div>\n</div>\n");
}

void Text(Html& h, Literal name, std::string_view value) {
  h.Raw(name).Raw(": '").JsString(value).Raw("', ");
}
void Port(Html& h, Literal name, int64_t value) { h.Raw(name).Raw(": ").Int(value).Raw(", "); }
void Flag(Html& h, Literal name, bool value) { h.Raw(name).Raw(": ").Bool(value).Raw(", "); }

}  // namespace

std::string getConfigFormTitle(const ConfigFormData& data) {
  return data.IsNew ? "New Configuration" : "Edit Configuration";
}

void getInitialData(Html& h, const db::TransferConfig* config) {
  db::TransferConfig fresh;
  if (config == nullptr) {
    fresh.SourceType = "local";
    fresh.DestinationType = "local";
    fresh.FilePattern = "*";
    fresh.SourcePort = 22;
    fresh.DestPort = 22;
    fresh.SourcePassiveMode = true;
    fresh.DestPassiveMode = true;
    fresh.ArchiveEnabled = false;
  }
  const db::TransferConfig& c = config != nullptr ? *config : fresh;
  h.Raw("{ ");
  Text(h, "name", c.Name);
  Text(h, "sourceType", c.SourceType);
  Text(h, "sourcePath", c.SourcePath);
  Text(h, "sourceHost", c.SourceHost);
  Port(h, "sourcePort", c.SourcePort);
  Text(h, "sourceUser", c.SourceUser);
  Text(h, "sourcePassword", c.SourcePassword);
  Text(h, "sourceKeyFile", c.SourceKeyFile);
  Text(h, "sourceBucket", c.SourceBucket);
  Text(h, "sourceRegion", c.SourceRegion);
  Text(h, "sourceAccessKey", c.SourceAccessKey);
  Text(h, "sourceSecretKey", c.SourceSecretKey);
  Text(h, "sourceEndpoint", c.SourceEndpoint);
  Text(h, "sourceShare", c.SourceShare);
  Text(h, "sourceDomain", c.SourceDomain);
  Flag(h, "sourcePassiveMode", c.SourcePassiveMode);
  Text(h, "filePattern", c.FilePattern);
  Text(h, "outputPattern", c.OutputPattern);
  Text(h, "destinationType", c.DestinationType);
  Text(h, "destinationPath", c.DestinationPath);
  Text(h, "destHost", c.DestHost);
  Port(h, "destPort", c.DestPort);
  Text(h, "destUser", c.DestUser);
  Text(h, "destPassword", c.DestPassword);
  Text(h, "destKeyFile", c.DestKeyFile);
  Text(h, "destBucket", c.DestBucket);
  Text(h, "destRegion", c.DestRegion);
  Text(h, "destAccessKey", c.DestAccessKey);
  Text(h, "destSecretKey", c.DestSecretKey);
  Text(h, "destEndpoint", c.DestEndpoint);
  Text(h, "destShare", c.DestShare);
  Text(h, "destDomain", c.DestDomain);
  Flag(h, "destPassiveMode", c.DestPassiveMode);
  Text(h, "archivePath", c.ArchivePath);
  Flag(h, "archiveEnabled", c.ArchiveEnabled);
  Text(h, "rcloneFlags", c.RcloneFlags);
  h.Raw("loading: false, ").AttrValue(kValidate).Raw(" }");
}

void ConfigForm(Html& h, const ConfigFormData& data) {
  const db::TransferConfig* config =
      !data.IsNew && data.Config.has_value() ? &*data.Config : nullptr;
  const std::string source_kind = config != nullptr ? config->SourceType : "local";
  const std::string dest_kind = config != nullptr ? config->DestinationType : "local";

  h.Raw(R"html(<div class="mx-auto max-w-4xl space-y-6">
<div class="card">
<div class="card-header">
<h1 class="flex min-w-0 items-center gap-3 text-xl font-bold text-gray-900"><i class="fas fa-cog text-primary-600 dark:text-primary-400" aria-hidden="true"></i><span class="min-w-0 break-words">)html");
  if (config == nullptr) {
    h.Raw("Create New Configuration");
  } else {
    h.Raw("Edit Configuration: ").Text(config->Name);
  }
  h.Raw(R"html(</span></h1>
<p class="mt-1 text-sm text-gray-500">Set up your file transfer configuration</p>
</div>
<div class="card-body">
<form id="config-form" class="space-y-6" hx-post=")html");
  if (config == nullptr) {
    h.Raw("/configs");
  } else {
    h.Raw("/configs/").Uint(config->ID);
  }
  h.Raw("\" hx-target=\"body\" hx-boost=\"true\" hx-encoding=\"multipart/form-data\" x-data=\"");
  getInitialData(h, config);
  h.Raw(
      R"html(" x-on:htmx:before-request="loading = true" x-on:htmx:after-request="loading = false; if (!$event.detail.successful) $dispatch('notification', { message: $event.detail.xhr.responseText, type: 'error' })">
)html");
  Input(h, {.label = "Name", .key = "name", .model = "name", .required = true});
  SideFields(h, kSource, source_kind, data.LocalNote);
  h.Raw("<div class=\"grid grid-cols-1 gap-4 md:grid-cols-2\">\n");
  Input(h, {.label = "File Pattern",
            .key = "file_pattern",
            .model = "filePattern",
            .placeholder = "*.txt",
            .required = true,
            .hint = "Pattern to match files for transfer (e.g., *.txt, *.csv)"});
  h.Raw(R"html(<div>
<label for="output_pattern" class="mb-1 block text-sm font-medium text-gray-700">Output Filename Pattern</label>
<input type="text" id="output_pattern" name="output_pattern" x-model="outputPattern" class="form-input" placeholder="${filename}_${date:2006-01-02}${ext}" autocomplete="off">
</div>
</div>
<div class="rounded-md border border-primary-200 bg-primary-50 p-4 text-xs text-gray-700 dark:border-primary-800 dark:bg-primary-900/30 dark:text-gray-300">
<p class="font-medium">Pattern for output filenames. Available variables:</p>
<ul class="mt-2 space-y-1">
<li><code class="font-mono text-primary-700 dark:text-primary-300">${filename}</code> &ndash; the source file name without its extension (e.g., report)</li>
<li><code class="font-mono text-primary-700 dark:text-primary-300">${ext}</code> &ndash; the source file extension (e.g., .csv)</li>
<li><code class="font-mono text-primary-700 dark:text-primary-300">${date:format}</code> &ndash; the current date, e.g. <code class="font-mono">${date:2006-01-02}</code>, <code class="font-mono">${date:20060102}</code>, <code class="font-mono">${date:20060102_150405}</code></li>
</ul>
<p class="mt-2">Example: <code class="font-mono">${filename}_${date:2006-01-02}${ext}</code> turns report.csv into &quot;report_2025-03-01.csv&quot;</p>
</div>
)html");
  SideFields(h, kDest, dest_kind, data.LocalNote);
  h.Raw(R"html(<div class="space-y-4">
<label for="archive_enabled_box" class="flex items-center gap-2 text-sm font-medium text-gray-700"><input type="checkbox" id="archive_enabled_box" x-model="archiveEnabled" class="form-checkbox">Archive files after transfer</label>
<input type="hidden" name="archive_enabled" value="false" x-bind:value="archiveEnabled ? 'true' : 'false'">
<div x-show="archiveEnabled" x-cloak>
<label for="archive_path" class="mb-1 block text-sm font-medium text-gray-700">Archive Path</label>
<input type="text" id="archive_path" name="archive_path" x-model="archivePath" x-bind:required="archiveEnabled" class="form-input" placeholder="/path/to/archive" autocomplete="off">
<p class="mt-1 text-xs text-gray-500">Location to move files after successful transfer</p>
</div>
</div>
)html");
  Input(h, {.label = "Rclone Flags",
            .key = "rclone_flags",
            .model = "rcloneFlags",
            .placeholder = "--transfers 4 --checkers 8",
            .hint = "Optional: Additional rclone flags for fine-tuning the transfer."});
  h.Raw(R"html(<div class="flex items-center justify-end gap-3 border-t border-secondary-200 pt-6">
<a href="/configs" class="btn-secondary">Cancel</a>
<button type="submit" id="config-submit" class="btn-primary" disabled x-bind:disabled="!validate() || loading">
<span x-show="!loading" class="inline-flex items-center gap-2"><i class="fas fa-save" aria-hidden="true"></i>)html");
  if (config == nullptr) {
    h.Raw("Create Configuration");
  } else {
    h.Raw("Save Changes");
  }
  h.Raw(R"html(</span>
<span x-show="loading" x-cloak class="inline-flex items-center gap-2"><i class="fas fa-spinner fa-spin" aria-hidden="true"></i>Processing...</span>
</button>
</div>
</form>
</div>
</div>
<p class="text-center text-sm text-gray-500">Configure your file transfer settings carefully for optimal performance</p>
</div>
)html");
}

}  // namespace ferrix::components
