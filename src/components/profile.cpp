/*
 * Writes the account page as HTML into the caller's Html object, straight through from top to
 * bottom. Profile opens the layout, builds the account card and the password form with ThemeRadio
 * and PasswordField, then hands the API key card to ApiKeys before it closes the outermost
 * element. Fixed markup goes through Raw and the view's display strings through Text, so run-time
 * text is not taken for markup. The order of calls is the order on the page, and a div opened in
 * one literal is often closed in a later one, so moving or dropping a call can unbalance the page.
 */
#include "components/profile.h"

#include "components/csrf_field.h"
#include "components/format.h"

#include <string>
#include <string_view>

namespace ferrix::components {
namespace {

// One theme option. The value serves as the end of the element id, as the posted form value and as
// the string compared with ProfileView::Theme, so changing it also affects which stored themes are
// recognised.
struct ThemeChoice {
  Literal value;
  Literal label;
  Literal icon;
};

constexpr ThemeChoice kThemes[] = {
    {"light", "Light", "fa-sun"},
    {"dark", "Dark", "fa-moon"},
    {"system", "System", "fa-desktop"},
};

// Writes one radio button inside its label. The id is built twice from the same value (for "dark",
// both places say theme-dark), which ties the label to the input. The highlighted look comes from
// CSS on the :checked state, so it follows the click without new markup from the server. Each
// radio posts itself when it changes; no submit button is needed.
void ThemeRadio(Html& h, const ThemeChoice& choice, bool checked) {
  h.Raw("<label for=\"theme-")
      .Raw(choice.value)
      .Raw(
          "\" class=\"flex cursor-pointer items-center gap-2 rounded-md border "
          "border-secondary-200 "
          "px-3 py-2 text-sm text-gray-700 hover:bg-secondary-50 has-[:checked]:border-primary-500 "
          "has-[:checked]:bg-primary-50 has-[:checked]:text-primary-700 "
          "dark:hover:bg-secondary-700 dark:has-[:checked]:bg-primary-900/40 "
          "dark:has-[:checked]:text-primary-200\"><input type=\"radio\" name=\"theme\" id=\"theme-")
      .Raw(choice.value)
      .Raw("\" value=\"")
      .Raw(choice.value)
      .Raw(
          "\" class=\"h-4 w-4 accent-primary-600\" hx-post=\"/profile/theme\" "
          "hx-trigger=\"change\"");
  if (checked) h.Raw(" checked");
  h.Raw("><i class=\"fas ")
      .Raw(choice.icon)
      .Raw("\" aria-hidden=\"true\"></i>")
      .Raw(choice.label)
      .Raw("</label>\n");
}

// Writes one labelled password input with an icon. The id links label and input, name is the key
// the server receives, and model must be a property declared in the x-data of the surrounding
// form, because the submit button's condition reads the typed text through it.
void PasswordField(Html& h, Literal id, Literal name, Literal label, Literal icon, Literal model) {
  h.Raw("<div>\n<label for=\"")
      .Raw(id)
      .Raw("\" class=\"mb-1 block text-sm font-medium text-gray-700\">")
      .Raw(label)
      .Raw(
          "</label>\n<div class=\"relative\">\n<div class=\"pointer-events-none absolute inset-y-0 "
          "left-0 flex items-center pl-3 text-gray-400\"><i class=\"fas ")
      .Raw(icon)
      .Raw("\" aria-hidden=\"true\"></i></div>\n<input type=\"password\" id=\"")
      .Raw(id)
      .Raw("\" name=\"")
      .Raw(name)
      .Raw(
          "\" required autocomplete=\"off\" "
          "placeholder=\"&bull;&bull;&bull;&bull;&bull;&bull;&bull;&bull;\" class=\"form-input "
          "pl-10\" x-model=\"")
      .Raw(model)
      .Raw("\">\n</div>\n</div>\n");
}

// Writes the API key card: optional messages, the create form, then the table of keys. Two divs,
// the card and its body, stay open across all these steps, and both ways out of the function have
// to close them.
void ApiKeys(Html& h, const ProfileView& view) {
  h.Raw(R"html(<div class="card" id="api-keys">
<div class="card-header">
<h2 class="flex items-center gap-2 text-lg font-medium text-gray-900"><i class="fas fa-terminal text-primary-600 dark:text-primary-400" aria-hidden="true"></i>API Keys</h2>
<p class="mt-1 text-sm text-gray-500">Keys let scripts use the JSON API as you: send <code>Authorization: Bearer fxk_...</code>. A key is shown once, when it is made.</p>
</div>
<div class="card-body space-y-5">
)html");
  // This message and the error below are tested separately, so either, both or neither can appear.
  if (!view.NewKey.empty()) {
    h.Raw(
         R"html(<div class="rounded-md border border-green-200 bg-green-50 p-4 text-green-800 dark:border-green-800 dark:bg-green-900/30 dark:text-green-200" role="status"><p class="text-sm font-medium">Your new API key (copy it now: it is not shown again):</p>
<p><code id="new-api-key" class="break-all select-all">)html")
        .Text(view.NewKey)
        .Raw("</code></p>\n</div>\n");
  }
  if (!view.KeyError.empty()) {
    h.Raw(
         R"html(<div class="rounded-md border border-red-200 bg-red-50 p-4 text-sm text-red-800 dark:border-red-800 dark:bg-red-900/30 dark:text-red-200" role="alert" id="api-key-error">)html")
        .Text(view.KeyError)
        .Raw("</div>\n");
  }
  h.Raw(
      R"html(<form method="POST" action="/profile/api-keys" class="flex flex-wrap items-end gap-3">
)html");
  // The token has to be written between the opening and closing form tags, or the browser would
  // not submit it with the request.
  CsrfField(h, view.CsrfToken);
  h.Raw(
      R"html(<div class="grow"><label for="api-key-name" class="mb-1 block text-sm font-medium text-gray-700">Name</label>
<input type="text" id="api-key-name" name="name" required maxlength="100" class="form-input" placeholder="nightly-sync"></div>
<div><label for="api-key-expires" class="mb-1 block text-sm font-medium text-gray-700">Expires (optional)</label>
<input type="date" id="api-key-expires" name="expires" class="form-input"></div>
<button type="submit" class="btn-primary"><i class="fas fa-plus" aria-hidden="true"></i>Create key</button>
</form>
)html");
  // With no keys the table is left out. This branch closes the body and the card itself, since the
  // return skips the closing tags at the end of the function.
  if (view.Keys.empty()) {
    h.Raw(R"html(<p class="text-sm text-gray-500">No API keys yet.</p>
</div>
</div>
)html");
    return;
  }
  h.Raw(
      R"html(<div class="overflow-x-auto"><table class="table"><thead><tr><th>Name</th><th>Key</th>)html");
  // The Owner heading depends on the same flag as the Owner cell in the loop below. Both must
  // change together, or the headings would no longer line up with the cells.
  if (view.AllKeys) h.Raw("<th>Owner</th>");
  h.Raw(
      R"html(<th>Created</th><th>Last used</th><th>Expires</th><th><span class="sr-only">Revoke</span></th></tr></thead>
<tbody>
)html");
  for (const ProfileKey& k : view.Keys) {
    h.Raw("<tr><td>")
        .Text(k.Name)
        .Raw("</td><td><code>")
        .Text(k.Prefix)
        .Raw("&hellip;</code></td>");
    // An empty owner is shown as "(deleted)" and not as a blank cell.
    if (view.AllKeys) h.Raw("<td>").Text(k.Owner.empty() ? "(deleted)" : k.Owner).Raw("</td>");
    h.Raw("<td>").Text(FormatPageDate(k.CreatedAt)).Raw("</td><td>");
    // A missing time reads "never" here and in the expiry cell. Last use is formatted with its
    // time of day, while creation and expiry go through the date-only formatter.
    h.Text(k.LastUsedAt ? FormatPageDateTime(*k.LastUsedAt) : "never").Raw("</td><td>");
    h.Text(k.ExpiresAt ? FormatPageDate(*k.ExpiresAt) : "never").Raw("</td><td>");
    // Each row has a form of its own, with the key's ID in the path: the button for ID 7 posts to
    // /profile/api-keys/7/revoke. The token is therefore repeated in every row.
    h.Raw("<form method=\"POST\" action=\"/profile/api-keys/")
        .Text(std::to_string(k.ID))
        .Raw("/revoke\">");
    CsrfField(h, view.CsrfToken);
    h.Raw(
        R"html(<button type="submit" class="btn-danger"><i class="fas fa-trash" aria-hidden="true"></i>Revoke</button></form></td></tr>
)html");
  }
  h.Raw("</tbody></table></div>\n</div>\n</div>\n");
}

}  // namespace

void Profile(Html& h, const ProfileView& view) {
  // Both branches are made string_views, so no text is copied and theme may point into view.Theme;
  // it is valid only as long as the view is. An empty setting selects "light", whereas a value
  // outside kThemes matches no radio and leaves all of them unchecked.
  const std::string_view theme = view.Theme.empty() ? std::string_view("light") : view.Theme;
  h.Raw(R"html(<div class="space-y-6">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-user-circle text-primary-600 dark:text-primary-400" aria-hidden="true"></i>Profile</h1>
)html");
  // The notice is only added on top. The rest of the page, including the password form it refers
  // to, is written in either case.
  if (view.ChangeDue) {
    h.Raw(
        R"html(<div id="change-due" role="alert" class="flex items-start gap-3 rounded-lg border border-yellow-300 bg-yellow-50 p-4 text-yellow-800 dark:border-yellow-700 dark:bg-yellow-900/40 dark:text-yellow-200"><i class="fas fa-exclamation-triangle mt-0.5" aria-hidden="true"></i><p>Your password was reset by an administrator. Choose a new password below before you go on.</p></div>
)html");
  }
  h.Raw(R"html(<div class="grid grid-cols-1 items-start gap-6 lg:grid-cols-2">
<div class="card">
<div class="card-header">
<h2 class="flex items-center gap-2 text-lg font-medium text-gray-900"><i class="fas fa-id-card text-primary-600 dark:text-primary-400" aria-hidden="true"></i>Profile Information</h2>
<p class="mt-1 text-sm text-gray-500">Personal details and application settings.</p>
</div>
<div class="card-body">
<dl class="divide-y divide-secondary-200 dark:divide-secondary-700">
<div class="grid grid-cols-3 gap-4 py-4 first:pt-0">
<dt class="text-sm font-medium text-gray-500">Email</dt>
<dd class="col-span-2 break-all text-sm text-gray-900">)html")
      .Text(view.Email)
      .Raw(R"html(</dd>
</div>
<div class="grid grid-cols-3 gap-4 py-4">
<dt class="text-sm font-medium text-gray-500">Role</dt>
<dd class="col-span-2 text-sm">)html");
  if (view.IsAdmin) {
    h.Raw(
        R"html(<span class="badge-success"><i class="fas fa-user-shield" aria-hidden="true"></i>Administrator</span>)html");
  } else {
    h.Raw(
        R"html(<span class="badge-info"><i class="fas fa-user" aria-hidden="true"></i>Regular User</span>)html");
  }
  h.Raw(R"html(</dd>
</div>
<div class="grid grid-cols-3 gap-4 py-4 last:pb-0">
<dt class="text-sm font-medium text-gray-500">Theme</dt>
<dd class="col-span-2">
<form hx-post="/profile/theme" hx-swap="none" class="flex flex-wrap gap-2">
)html");
  for (const ThemeChoice& choice : kThemes) ThemeRadio(h, choice, choice.value.view() == theme);
  // Ends the account card and starts the password form. With htmx the answer is placed in
  // #password-result and the page stays; without script the same form is an ordinary POST to
  // /change-password, which lacks the X-Profile-Page header. The x-data names must match the model
  // arguments passed to PasswordField below. The loading flag is set before a request and cleared
  // after it, so the button can be used again once an answer has come.
  h.Raw(R"html(</form>
</dd>
</div>
</dl>
</div>
</div>
<div class="card">
<div class="card-header">
<h2 class="flex items-center gap-2 text-lg font-medium text-gray-900"><i class="fas fa-key text-primary-600 dark:text-primary-400" aria-hidden="true"></i>Change Password</h2>
<p class="mt-1 text-sm text-gray-500">Update your password to keep your account secure.</p>
</div>
<div class="card-body">
<form method="POST" action="/change-password" hx-post="/change-password" hx-target="#password-result" hx-swap="innerHTML")html")
      .JsonAttr("hx-headers", nlohmann::json{{"X-Profile-Page", "true"}})
      .Raw(
          R"html( hx-indicator="#password-change-indicator" x-data="{ currentPassword: '', newPassword: '', confirmPassword: '', loading: false }" x-on:htmx:before-request="loading = true" x-on:htmx:after-request="loading = false">
<div id="password-result" class="[&:not(:empty)]:mb-5"></div>
<span id="password-change-indicator" class="htmx-indicator sr-only">Processing...</span>
<div class="space-y-5">
)html");
  CsrfField(h, view.CsrfToken);
  PasswordField(h, "current-password", "current_password", "Current Password", "fa-lock",
                "currentPassword");
  PasswordField(h, "new-password", "new_password", "New Password", "fa-lock-open", "newPassword");
  PasswordField(h, "confirm-password", "confirm_password", "Confirm New Password",
                "fa-check-double", "confirmPassword");
  // The button stays disabled during a request, while one of the three fields is empty, or while
  // the two new passwords differ. The length and character rule in the footer is plain text and
  // not part of that condition. The last closing tag here ends the two-column grid.
  h.Raw(R"html(<div class="flex justify-end">
<button type="submit" class="btn-primary" x-bind:disabled="loading || currentPassword === '' || newPassword === '' || confirmPassword === '' || newPassword !== confirmPassword">
<span x-show="!loading" class="inline-flex items-center gap-2"><i class="fas fa-save" aria-hidden="true"></i>Update Password</span>
<span x-show="loading" x-cloak class="inline-flex items-center gap-2"><i class="fas fa-spinner fa-spin" aria-hidden="true"></i>Processing...</span>
</button>
</div>
</div>
</form>
</div>
<div class="rounded-b-lg border-t border-secondary-200 bg-secondary-50 px-6 py-4">
<p class="flex items-center gap-2 text-sm text-gray-500"><i class="fas fa-shield-alt" aria-hidden="true"></i>Password must be at least 8 characters with letters, numbers, and special characters</p>
</div>
</div>
</div>
)html");
  // Called after the grid is closed but inside the outer container, so the key card takes the full
  // width below the two columns.
  ApiKeys(h, view);
  h.Raw(R"html(</div>
)html");
}

}  // namespace ferrix::components
