#pragma once

#include "components/html.h"

// The configuration form's checks before the first run: connection tests and
// the folder browser of each side, the preview, the output pattern's live
// example and its layout tokens. The form's data object carries the state
// (kPrecheckState); the pieces below are placed by the form.
namespace ferrix::components {

// Members of the form's Alpine data object (after the fields): the answers
// of the tests, the browser dialog, the preview and the field messages the
// server sends in X-Field-Errors.
extern const Literal kPrecheckState;

// Under a side's path: "Test connection" and "Browse" with their spinner and
// the answer. `side` is "source" or "destination".
void SideChecks(Html& h, Literal side, Literal path_model);

// The message of the server for one field, beside it.
void FieldError(Html& h, std::string_view key);

// The folder browser dialog (once per form).
void FolderBrowser(Html& h);

// The output pattern's live example and the date layout tokens, then the
// preview button and its table.
void PatternHelp(Html& h);
void PreviewPanel(Html& h);

// The preview on the job form, for the chosen configuration (Alpine's
// configId of the surrounding form).
void JobPreviewPanel(Html& h);

}  // namespace ferrix::components
