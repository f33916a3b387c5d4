/*
 * Renders the add-user card: an optional error box, then a form that htmx posts to /admin/users.
 * The markup is fixed apart from the error message and the password rules text. Alpine keeps a
 * copy of the inputs in the browser to compare the two passwords and to hold the submit button
 * back, while the named inputs are what gets posted.
 */
#include "components/user_form.h"

#include "components/password_alert.h"

namespace ferrix::components {

// The x-data object on the form holds the state that the other directives read, so a renamed key
// must change in x-model, x-show and x-bind:disabled together. loading is set by htmx's
// before-request event and cleared by after-request, which fires for failed requests too; without
// that the button would stay disabled after a refusal. The event names are in kebab case because
// HTML attribute names do not keep capitals.
void UserForm(Html& h, const UserFormData& data) {
  // The three divs opened in the card markup (outer, card, card body) are closed at the end of the
  // long literal below, after the form.
  h.Raw(R"html(<div class="mx-auto max-w-3xl">
<div class="card">
<div class="card-header">
<h1 class="flex items-center gap-3 text-xl font-bold text-gray-900"><i class="fas fa-user-plus text-primary-600 dark:text-primary-400" aria-hidden="true"></i>Add New User</h1>
</div>
<div class="card-body">
)html");
  // The box goes inside the card body but before the form, so it is not part of what the form
  // submits. An empty message leaves no markup behind.
  if (!data.ErrorMessage.empty()) ErrorBox(h, data.ErrorMessage);
  // The refusals (400, 500) come back as plain text that htmx does not swap.
  h.Raw(
       R"html(<form hx-post="/admin/users" hx-target="body" class="space-y-8" x-data="{ email: '', password: '', confirmPassword: '', isAdmin: false, loading: false }" x-on:htmx:before-request="loading = true" x-on:htmx:after-request="loading = false" hx-on::after-request="if (!event.detail.successful &amp;&amp; window.ferrixNotify) ferrixNotify(event.detail.xhr.responseText || 'Request failed', 'error')">
<div>
<h2 class="text-lg font-medium text-gray-900">User Information</h2>
<p class="mt-1 text-sm text-gray-500">Create a new user account with appropriate permissions.</p>
</div>
<div class="grid grid-cols-1 gap-6 sm:grid-cols-2">
<div class="sm:col-span-2">
<label for="email" class="mb-1 block text-sm font-medium text-gray-700">Email</label>
<div class="relative">
<div class="pointer-events-none absolute inset-y-0 left-0 flex items-center pl-3 text-gray-400"><i class="fas fa-envelope" aria-hidden="true"></i></div>
<input id="email" name="email" type="email" required autocomplete="off" placeholder="user@example.com" class="form-input pl-10" x-model="email">
</div>
</div>
<div>
<label for="password" class="mb-1 block text-sm font-medium text-gray-700">Password</label>
<input id="password" name="password" type="password" required autocomplete="new-password" class="form-input" x-model="password">
<p class="mt-2 text-xs text-gray-500">)html")
      .Text(kPasswordRulesText)
      .Raw(R"html(</p>
</div>
<div>
<label for="confirm_password" class="mb-1 block text-sm font-medium text-gray-700">Confirm Password</label>
<input id="confirm_password" name="confirm_password" type="password" required autocomplete="new-password" class="form-input" x-model="confirmPassword">
<p class="mt-2 flex items-center gap-1 text-xs text-red-600 dark:text-red-400" x-show="confirmPassword !== '' &amp;&amp; password !== confirmPassword" x-cloak><i class="fas fa-exclamation-triangle" aria-hidden="true"></i>Passwords do not match</p>
</div>
<div class="sm:col-span-2">
<div class="flex items-start gap-3">
<input id="is_admin" name="is_admin" type="checkbox" class="form-checkbox mt-0.5" x-model="isAdmin">
<div>
<label for="is_admin" class="text-sm font-medium text-gray-700">Administrator</label>
<p class="text-sm text-gray-500">Grant administrative privileges to this user</p>
</div>
</div>
</div>
</div>
<div class="flex justify-end gap-3 border-t border-secondary-200 pt-6">
<a href="/admin/users" class="btn-secondary">Cancel</a>
<button type="submit" class="btn-primary" x-bind:disabled="loading || email === '' || password === '' || confirmPassword === '' || password !== confirmPassword">
<span x-show="!loading" class="inline-flex items-center gap-2"><i class="fas fa-user-plus" aria-hidden="true"></i>Create User</span>
<span x-show="loading" x-cloak class="inline-flex items-center gap-2"><i class="fas fa-spinner fa-spin" aria-hidden="true"></i>Processing...</span>
</button>
</div>
</form>
</div>
<div class="rounded-b-lg border-t border-secondary-200 bg-secondary-50 px-6 py-4">
<p class="flex items-center gap-2 text-sm text-gray-500"><i class="fas fa-shield-alt" aria-hidden="true"></i>User accounts provide secure access to the Ferrix application</p>
</div>
</div>
</div>
)html");
}

}  // namespace ferrix::components
