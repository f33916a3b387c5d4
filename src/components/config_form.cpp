/*
 * Writes the HTML form that creates or edits a transfer configuration, together with the Alpine
 * data object that drives it in the browser. ConfigForm picks the saved configuration or none, and
 * FormStart opens the form with the data from getInitialData; the field sections follow and
 * FormEnd closes what FormStart opened. Inputs take their ids, names and model names from
 * db::kConfigFields, and the data object is built from the same list, which ties each input to its
 * value. The source and destination share one set of functions, told apart by a Side. Several
 * functions leave elements open for a later one to close, so the call order matters.
 */
#include "components/config_form.h"

#include <span>
#include <string_view>
#include <variant>

#include "components/config_precheck.h"
#include "db/config_fields.h"

namespace ferrix::components {
namespace {

using db::ConfigField;
using db::FieldPart;
using db::FieldSide;

// The browser-side check of the form: the fields the chosen kinds need, then
// the fields every configuration needs (a secret the saved definitions keep
// counts as given). The server checks them again and names what is missing.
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
    " const kept = (v, saved) => (saved ? v || '(kept)' : v);"
    " return side(this.sourceType, this.sourceHost, this.sourceUser,"
    " kept(this.sourcePassword, this.saved.sourcePassword),"
    " this.sourceKeyFile, this.sourceBucket, this.sourceRegion, this.sourceAccessKey,"
    " kept(this.sourceSecretKey, this.saved.sourceSecretKey), this.sourceEndpoint, "
    "this.sourceShare)"
    " && side(this.destinationType, this.destHost, this.destUser,"
    " kept(this.destPassword, this.saved.destPassword),"
    " this.destKeyFile, this.destBucket, this.destRegion, this.destAccessKey,"
    " kept(this.destSecretKey, this.saved.destSecretKey), this.destEndpoint, this.destShare)"
    " && filled(this.name, this.sourcePath, this.filePattern, this.destinationPath)"
    " && (!this.archiveEnabled || filled(this.archivePath));"
    " }";

struct Kind {
  Literal value;
  Literal label;
};
// These values are what the select posts, what the blocks' conditions compare with and what
// validate() switches on. A new kind therefore needs an entry here, a case in validate() and, if
// it has inputs of its own, a Block. "local" has neither block nor case and falls to the default,
// which accepts it.
constexpr Kind kKinds[] = {
    {"local", "Local"},     {"sftp", "SFTP"}, {"s3", "S3"},   {"minio", "MinIO"},
    {"b2", "Backblaze B2"}, {"smb", "SMB"},   {"ftp", "FTP"},
};

// The field with this form key (a compile-time error for an unknown key).
consteval const ConfigField& Named(std::string_view key) {
  // The search runs in the compiler, so a lookup by key costs nothing when the form is drawn.
  for (const ConfigField& f : db::kConfigFields) {
    if (f.key == key) return f;
  }
  throw "no field with this form key";
}

// Form keys and data member names come from the field list: constants of
// the program, never outside data.
Html& Name(Html& h, std::string_view constant) { return h.RawTrusted(constant); }

// One input bound to its field's member of the data object; its id is the
// field's form key. Secrets are password inputs, numbers number inputs.
struct Input {
  const ConfigField& field;
  Literal label;
  Literal placeholder = "";
  bool required = false;
  Literal hint = "";
  bool editing = false;  // a saved configuration: an empty secret keeps the stored one
};

// After the label of a field the form cannot be sent without.
constexpr Literal kRequiredMark =
    "<span class=\"text-red-700 dark:text-red-400\" aria-hidden=\"true\"> *</span>";

// Writes label, input, error place and hint in that order. The form key serves as the label's
// target, the id and the posted name, while the model name binds the input to the data object.
void Render(Html& h, const Input& in) {
  const ConfigField& f = in.field;
  const bool number = f.number() != nullptr;
  h.Raw("<div>\n<label for=\"");
  Name(h, f.key).Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">").Raw(in.label);
  if (in.required) h.Raw(kRequiredMark);
  h.Raw("</label>\n<input type=\"");
  h.Raw(f.secret ? Literal("password") : number ? Literal("number") : Literal("text"));
  h.Raw("\" id=\"");
  Name(h, f.key).Raw("\" name=\"");
  // The .number modifier makes Alpine store a number instead of the typed text, matching the
  // unquoted number getInitialData writes for such a field.
  Name(h, f.key).Raw(number ? Literal("\" x-model.number=\"") : Literal("\" x-model=\""));
  Name(h, f.model).Raw("\" class=\"form-input\"");
  // When editing, a secret may stay empty, so its own placeholder wins over the caller's and the
  // required attribute is dropped below. Whether a secret is in fact stored is not known here;
  // validate() looks at the saved flags for that.
  const bool kept_secret = f.secret && in.editing;
  if (kept_secret) {
    h.Raw(" placeholder=\"unchanged — type to replace\"");
  } else if (!in.placeholder.view().empty()) {
    h.Raw(" placeholder=\"").Raw(in.placeholder).Raw("\"");
  }
  h.Raw(f.secret ? Literal(" autocomplete=\"new-password\"") : Literal(" autocomplete=\"off\""));
  if (in.required && !kept_secret) h.Raw(" required");
  h.Raw(">\n");
  FieldError(h, f.key);
  if (!in.hint.view().empty()) {
    h.Raw("<p class=\"mt-1 text-xs text-gray-500\">").Raw(in.hint).Raw("</p>\n");
  }
  h.Raw("</div>\n");
}

// ---- the blocks of one side, one per storage kind

// One input of a kind's block: the side's field with this part.
struct Slot {
  FieldPart part;
  Literal placeholder = "";
  bool required = false;
  Literal hint = "";
};

// Both sides use the same labels for these parts. The type and path parts are not listed because
// their labels differ by side and come from Side.
constexpr Literal LabelOf(FieldPart part) {
  switch (part) {
    case FieldPart::kHost:
      return "Host";
    case FieldPart::kPort:
      return "Port";
    case FieldPart::kUser:
      return "Username";
    case FieldPart::kPassword:
      return "Password";
    case FieldPart::kKeyFile:
      return "Key File Path";
    case FieldPart::kBucket:
      return "Bucket";
    case FieldPart::kRegion:
      return "Region";
    case FieldPart::kAccessKey:
      return "Access Key";
    case FieldPart::kSecretKey:
      return "Secret Key";
    case FieldPart::kEndpoint:
      return "Endpoint";
    case FieldPart::kShare:
      return "Share";
    case FieldPart::kDomain:
      return "Domain";
    default:
      return "";
  }
}

using enum FieldPart;
// Neither password nor key file carries the required flag, since one of them is enough and the
// attribute cannot express that. The sftp case of validate() makes the either-or check.
constexpr Slot kSftpSlots[] = {
    {kHost, "sftp.example.com", true},
    {kPort, "22", true},
    {kUser, "", true},
    {kPassword, "Password", false, "Either password or key file is required"},
    {kKeyFile, "/path/to/id_rsa"},
};
// The endpoint is optional for S3 but required for MinIO below, as in the matching cases of
// validate(). The required flags here and those cases have to be changed together, because the
// static_assert further down compares which fields are shown, not which are required.
constexpr Slot kS3Slots[] = {
    {kBucket, "my-bucket", true}, {kRegion, "us-east-1", true},          {kAccessKey, "", true},
    {kSecretKey, "", true},       {kEndpoint, "https://s3.example.com"},
};
constexpr Slot kMinioSlots[] = {
    {kBucket, "my-bucket", true},
    {kEndpoint, "https://minio.example.com:9000", true},
    {kAccessKey, "", true},
    {kSecretKey, "", true},
};
constexpr Slot kB2Slots[] = {
    {kBucket, "my-bucket", true},
    {kAccessKey, "", true},
    {kSecretKey, "", true},
};
// The domain is the one optional input here; validate() does not ask for it either.
constexpr Slot kSmbSlots[] = {
    {kHost, "fileserver.example.com", true},
    {kShare, "share", true},
    {kDomain, "domain"},
    {kUser, "", true},
    {kPassword, "Password", true},
};
constexpr Slot kFtpSlots[] = {
    {kHost, "ftp.example.com", true},
    {kUser, "", true},
    {kPassword, "Password", true},
};

// The blocks in the order of the kind choices; local has none.
struct Block {
  // Has to equal a value in kKinds, because the block opens when the select's value is the same
  // text.
  Literal kind;
  std::span<const Slot> slots;
};
constexpr Block kBlocks[] = {
    {"sftp", kSftpSlots}, {"s3", kS3Slots},   {"minio", kMinioSlots},
    {"b2", kB2Slots},     {"smb", kSmbSlots}, {"ftp", kFtpSlots},
};

// A block shows exactly the fields of its side that the field list shows
// for its kind.
consteval bool BlocksMatchFieldList() {
  // Compares each block with the fields of both sides, so source and destination must show the
  // same parts for a kind. It runs in the compiler, and a mismatch stops the build at the
  // static_assert below.
  for (const Block& b : kBlocks) {
    const unsigned bit = db::KindBitOf(b.kind.view());
    for (const ConfigField& f : db::kConfigFields) {
      // Fields that belong to neither side, or that are shown for any kind, are not a block's to
      // list.
      if (f.side == FieldSide::kNone || f.kinds == db::kAnyKind) continue;
      bool listed = false;
      for (const Slot& s : b.slots) listed = listed || s.part == f.part;
      // Fails in both directions: a field shown for the kind but without a slot (false against a
      // set bit), and a slot for a field the kind does not show (true against a clear bit).
      if (listed != ((f.kinds & bit) != 0)) return false;
    }
  }
  return true;
}
static_assert(BlocksMatchFieldList(), "a form block and the field list disagree");

// The labels, keys and expressions of one side that are not fields.
struct Side {
  FieldSide side;
  Literal type_label;
  Literal key_upload_key;
  Literal path_label;
  // `<template x-if="sourceType === '` and the like, so blocks can be opened
  // without building markup from parts at run time.
  Literal if_prefix;
  Literal path_placeholder;  // x-bind:placeholder expression
};

// The prefix stops inside an open quote, and KindBlock adds the rest: with "sftp" it becomes
// x-if="sourceType === 'sftp'". The variable named here must be the model name of the side's type
// field, which the select writes to; otherwise the blocks would not follow the choice.
constexpr Side kSource{
    FieldSide::kSource,
    "Source Type",
    "source_key_upload",
    "Source Path",
    "<template x-if=\"sourceType === '",
    "sourceType === 'sftp' ? '/remote/path' : '/local/path'",
};

constexpr Side kDest{
    FieldSide::kDest,
    "Destination Type",
    "dest_key_upload",
    "Destination Path",
    "<template x-if=\"destinationType === '",
    "destinationType === 'sftp' ? '/remote/path' : '/local/path'",
};

// A key uploaded here is kept on the server (never shown again) and
// replaces the typed path.
void KeyUpload(Html& h, const Side& s) {
  // The file input has no x-model of its own. Its key comes from Side and not from the field list,
  // and serves as label target, id and posted name.
  h.Raw("<div>\n<label for=\"")
      .Raw(s.key_upload_key)
      .Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">Upload Private Key</label>\n")
      .Raw("<input type=\"file\" id=\"")
      .Raw(s.key_upload_key)
      .Raw("\" name=\"")
      .Raw(s.key_upload_key)
      .Raw("\" class=\"form-input\" x-on:change=\"if ($event.target.files.length) ");
  // Choosing a file puts the text "(uploaded key)" into the key file model. That makes the key
  // file count as filled, so validate() accepts an sftp side with an upload and no password.
  // Cancelling the file dialog with no file leaves the model as it was.
  Name(h, db::SideField(s.side, kKeyFile).model)
      .Raw(
          " = '(uploaded key)'\">\n<p class=\"mt-1 text-xs text-gray-500\">Stored on the server "
          "and never shown again; replaces the key file path.</p>\n</div>\n");
}

// Alpine keeps the content of an x-if template out of the page while its condition is false. The
// inputs of kinds not chosen are thus neither posted nor checked for required, and blocks can
// reuse the same field: sftp, smb and ftp each have a host input with the same id, of which one at
// most is present per side.
void KindBlock(Html& h, const Side& s, const Block& b, bool editing) {
  h.Raw(s.if_prefix)
      .Raw(b.kind)
      .Raw("'\">\n<div class=\"grid grid-cols-1 gap-4 md:grid-cols-2\">\n");
  for (const Slot& slot : b.slots) {
    Render(h, {db::SideField(s.side, slot.part), LabelOf(slot.part), slot.placeholder,
               slot.required, slot.hint, editing});
  }
  // Only sftp has a key file slot, so only its block offers the upload.
  if (b.kind.view() == "sftp") KeyUpload(h, s);
  h.Raw("</div>\n</template>\n");
}

// Opens the side's outer box and leaves it open. The kind blocks go inside it and PathInput closes
// it, so the three must run in that order.
void KindChoice(Html& h, const Side& s, const std::string& current_kind,
                const std::string& local_note) {
  const ConfigField& type = db::SideField(s.side, kType);
  h.Raw(
      "<div class=\"space-y-4 rounded-lg border border-secondary-200 bg-secondary-50 p-4 "
      "dark:border-secondary-700\">\n<div>\n<label for=\"");
  Name(h, type.key)
      .Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">")
      .Raw(s.type_label)
      .Raw("</label>\n<select id=\"");
  Name(h, type.key).Raw("\" name=\"");
  Name(h, type.key).Raw("\" x-model=\"");
  Name(h, type.model).Raw("\" class=\"form-input\">\n");
  for (const Kind& k : kKinds) {
    h.Raw("<option value=\"").Raw(k.value).Raw("\"");
    // Marks the same kind that getInitialData puts into the type model, so the choice is already
    // right before Alpine starts.
    if (k.value.view() == current_kind) h.Raw(" selected");
    h.Raw(">").Raw(k.label).Raw("</option>\n");
  }
  h.Raw("</select>\n");
  FieldError(h, type.key);
  // The note is written whatever the current kind is and shown or hidden in the browser, so it
  // follows a change of kind without a new request. It is run-time text and therefore goes through
  // Text, unlike the constants around it.
  if (!local_note.empty()) {
    h.Raw("<p class=\"local-note mt-1 text-xs text-gray-500\" x-show=\"");
    Name(h, type.model).Raw(" === 'local'\">").Text(local_note).Raw("</p>\n");
  }
  h.Raw("</div>\n");
}

void PathInput(Html& h, const Side& s) {
  const ConfigField& path = db::SideField(s.side, kPath);
  h.Raw("<div>\n<label for=\"");
  Name(h, path.key)
      .Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">")
      .Raw(s.path_label)
      .Raw("</label>\n<input type=\"text\" id=\"");
  Name(h, path.key).Raw("\" name=\"");
  Name(h, path.key).Raw("\" x-model=\"");
  // The plain placeholder stands until Alpine evaluates the bound expression, which then follows
  // the chosen kind.
  Name(h, path.model)
      .Raw("\" x-bind:placeholder=\"")
      .Raw(s.path_placeholder)
      .Raw("\" placeholder=\"/local/path\" class=\"form-input\" autocomplete=\"off\" required>\n");
  FieldError(h, path.key);
  h.Raw("</div>\n");
  // Passes the side's word and the model name of its path, which are the names validate() and the
  // data object use.
  SideChecks(h, s.side == FieldSide::kSource ? Literal("source") : Literal("destination"),
             s.side == FieldSide::kSource ? Literal("sourcePath") : Literal("destinationPath"));
  // Closes the box that KindChoice opened, not the path's own div, which ended above.
  h.Raw("</div>\n");
}

void SideFields(Html& h, const Side& s, const std::string& current_kind,
                const std::string& local_note, bool editing) {
  KindChoice(h, s, current_kind, local_note);
  // All blocks are sent regardless of the current kind, so changing the kind in the browser needs
  // no request.
  for (const Block& b : kBlocks) KindBlock(h, s, b, editing);
  PathInput(h, s);
}

// ---- the rest of the form

void FormStart(Html& h, const db::TransferConfig* config, const db::SavedSecrets& saved) {
  // Opens the page wrapper, the card, the card body and the form, and leaves them open for
  // FormEnd. A null config means a new configuration and decides the heading, the post address and
  // whether a config_id is sent.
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
  // A new configuration posts to /configs, a saved one to its own address: id 12 gives
  // /configs/12.
  if (config == nullptr) {
    h.Raw("/configs");
  } else {
    h.Raw("/configs/").Uint(config->ID);
  }
  // hx-push-url: the address bar follows the answer's redirect to the list
  // (the form's own post only: the tests and previews inside change no address).
  h.Raw(
      "\" hx-target=\"body\" hx-boost=\"true\" hx-push-url=\"true\" "
      "hx-disinherit=\"hx-push-url\" "
      "hx-encoding=\"multipart/form-data\" x-data=\"");
  // The data object is written straight into the open x-data attribute; the next literal begins
  // with its closing quote.
  getInitialData(h, config, saved);
  // Events of htmx requests made by elements inside the form bubble up to it. Comparing the
  // event's target with the form itself keeps those requests from switching the loading state or
  // raising the error notification. Typing in a field removes the error stored under that field's
  // name.
  h.Raw(
      R"html(" x-on:input="if (errors[$event.target.name]) delete errors[$event.target.name]" x-on:htmx:before-request="if ($event.target === $el) loading = true" x-on:htmx:after-request="if ($event.target !== $el) return; loading = false; fieldErrors($event.detail.xhr); if (!$event.detail.successful) $dispatch('notification', { message: $event.detail.xhr.responseText, type: 'error' })">
)html");
  // The saved configuration whose secrets a test, listing or preview may use.
  if (config != nullptr)
    h.Raw("<input type=\"hidden\" name=\"config_id\" value=\"").Uint(config->ID).Raw("\">\n");
}

void PatternFields(Html& h) {
  h.Raw("<div class=\"grid grid-cols-1 gap-4 md:grid-cols-2\">\n");
  Render(h, {.field = Named("file_pattern"),
             .label = "File Pattern",
             .placeholder = "*.txt",
             .required = true,
             .hint = "Pattern to match files for transfer (e.g., *.txt, *.csv)"});
  // Written by hand because Render has no place for the htmx attributes. The example is fetched on
  // load, 300 ms after the last change and on a preview-done event; a newer request replaces one
  // still under way, so a late answer cannot overwrite a newer one.
  h.Raw(R"html(<div>
<label for="output_pattern" class="mb-1 block text-sm font-medium text-gray-700">Output Filename Pattern</label>
<input type="text" id="output_pattern" name="output_pattern" x-model="outputPattern" class="form-input" placeholder="${filename}_${date:2006-01-02}${ext}" autocomplete="off" hx-get="/configs/pattern-example" hx-trigger="load, input changed delay:300ms, preview-done from:body" hx-target="#pattern-example" hx-include="#pattern_sample" hx-swap="innerHTML" hx-sync="this:replace">
)html");
  // Its live example says what the server finds wrong with it.
  PatternHelp(h);
  h.Raw(R"html(</div>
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
}

void ArchiveFields(Html& h) {
  // Browsers do not post an unticked checkbox, so the box has no name and the hidden input sends
  // "true" or "false" in its place. The path is hidden with x-show and stays in the page, so it is
  // posted even when archiving is off. Its required attribute follows the box, or a hidden empty
  // input would block sending the form.
  h.Raw(R"html(<div class="space-y-4">
<label for="archive_enabled_box" class="flex items-center gap-2 text-sm font-medium text-gray-700"><input type="checkbox" id="archive_enabled_box" x-model="archiveEnabled" class="form-checkbox">Archive files after transfer</label>
<input type="hidden" name="archive_enabled" value="false" x-bind:value="archiveEnabled ? 'true' : 'false'">
<div x-show="archiveEnabled" x-cloak>
<label for="archive_path" class="mb-1 block text-sm font-medium text-gray-700">Archive Path</label>
<input type="text" id="archive_path" name="archive_path" x-model="archivePath" x-bind:required="archiveEnabled" class="form-input" placeholder="/path/to/archive" autocomplete="off">
)html");
  FieldError(h, "archive_path");
  h.Raw(
      R"html(<p class="mt-1 text-xs text-gray-500">Location to move files after successful transfer</p>
</div>
</div>
)html");
}

void FormEnd(Html& h, const db::TransferConfig* config) {
  // The button starts out disabled and is released once Alpine runs and validate() holds; it is
  // disabled again while the form's own request is under way. The closing tags at the end match
  // what FormStart opened.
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

// A new configuration starts from the columns' defaults, local to local.
db::TransferConfig FreshConfig() {
  db::TransferConfig fresh;
  for (const ConfigField& f : db::kConfigFields) {
    // Each field names its record member through a member pointer held in a variant, so the
    // visitor is compiled once per member type and assigns the default of that same type.
    std::visit(
        [&](auto member) {
          using Value = std::remove_reference_t<decltype(fresh.*member)>;
          // Text defaults are held as string_view while the member is a std::string, so this type
          // needs its own lookup. If the default holds another alternative, get_if gives null and
          // the member keeps its initial value.
          if constexpr (std::is_same_v<Value, std::string>) {
            if (auto d = std::get_if<std::string_view>(&f.def)) fresh.*member = *d;
          } else if (auto d = std::get_if<Value>(&f.def)) {
            fresh.*member = *d;
          }
        },
        f.member);
  }
  // Set after the loop so that these values win over whatever the field list gives the two types.
  fresh.SourceType = "local";
  fresh.DestinationType = "local";
  return fresh;
}

}  // namespace

std::string getConfigFormTitle(const ConfigFormData& data) {
  return data.IsNew ? "New Configuration" : "Edit Configuration";
}

void getInitialData(Html& h, const db::TransferConfig* config, const db::SavedSecrets& saved) {
  // Built on the first call and shared by later ones; it is constant, so callers can read it at
  // the same time.
  static const db::TransferConfig kFresh = FreshConfig();
  const db::TransferConfig& c = config != nullptr ? *config : kFresh;
  h.Raw("{ ");
  for (const ConfigField& f : db::kConfigFields) {
    Name(h, f.model).Raw(": ");
    // A text field becomes a quoted string and numbers and flags bare values, as in sourceHost:
    // 'files', followed by a comma. The last branch uses flag() without testing it, so a field
    // must be text, number or flag; a fourth type would need a branch of its own.
    if (auto text = f.text()) {
      h.Raw("'").JsString(c.*text).Raw("', ");
    } else if (auto number = f.number()) {
      h.Int(c.*number).Raw(", ");
    } else {
      h.Bool(c.*f.flag()).Raw(", ");
    }
  }
  // These four flags are what validate() reads to let an empty secret pass. The names must match
  // its this.saved lookups.
  h.Raw("saved: { sourcePassword: ")
      .Bool(saved.source_password)
      .Raw(", sourceSecretKey: ")
      .Bool(saved.source_secret_key)
      .Raw(", destPassword: ")
      .Bool(saved.dest_password)
      .Raw(", destSecretKey: ")
      .Bool(saved.dest_secret_key)
      .Raw(" }, loading: false, ")
      .AttrValue(kValidate)
      .Raw(", ")
      .AttrValue(kPrecheckState.view())
      .Raw(" }");
}

void ConfigForm(Html& h, const ConfigFormData& data) {
  // Points into data, so it is valid for this call. Both conditions must hold: a missing Config
  // gives the form for a new configuration even when IsNew is false.
  const db::TransferConfig* config =
      !data.IsNew && data.Config.has_value() ? &*data.Config : nullptr;
  const std::string source_kind = config != nullptr ? config->SourceType : "local";
  const std::string dest_kind = config != nullptr ? config->DestinationType : "local";

  // FormStart must come first and FormEnd last, since the sections between them are written inside
  // the open form. Their order here is the order on the page.
  FormStart(h, config, data.Saved);
  Render(h, {.field = Named("name"), .label = "Name", .required = true});
  SideFields(h, kSource, source_kind, data.LocalNote, config != nullptr);
  PatternFields(h);
  SideFields(h, kDest, dest_kind, data.LocalNote, config != nullptr);
  PreviewPanel(h);
  ArchiveFields(h);
  // The editing flag is left at its default for these inputs, as it matters only to secret fields.
  Render(h, {.field = Named("rclone_flags"),
             .label = "Rclone Flags",
             .placeholder = "--transfers 4 --checkers 8",
             .hint = "Optional: Additional rclone flags for fine-tuning the transfer."});
  Render(h, {.field = Named("worker_tag"),
             .label = "Runs on",
             .placeholder = "This server",
             .hint = "Empty: this server. A worker tag (letters, digits, - _ .): an up worker "
                     "host with that tag runs the transfers, and local paths name that "
                     "worker's disk (absolute, within its roots)."});
  // Still inside the form, because FormEnd has not closed it yet.
  FolderBrowser(h);
  FormEnd(h, config);
}

}  // namespace ferrix::components
