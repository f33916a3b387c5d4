/*
 * Writes the page for creating a user: a heading, an optional error box and a form sent by htmx.
 * The only run-time input is the error message; the rest is fixed markup whose behaviour lives in
 * Alpine and htmx attributes. ErrorBox is called before the form is opened, so the message stands
 * above it.
 */
#include "components/register.h"

#include "components/password_alert.h"

namespace ferrix::components {

void Register(Html& h, const RegisterView& view) {
  h.Raw(R"html(<div class="flex justify-center py-8 sm:py-12">
<div class="w-full max-w-md space-y-8">
<div class="text-center">
<h1 class="text-2xl font-bold text-gray-900">Create a new user account</h1>
<p class="mt-2 text-sm text-gray-600">Complete the form below to create a new user</p>
</div>
)html");
  if (!view.errorMessage.empty()) ErrorBox(h, view.errorMessage);
  // A successful answer replaces the content of the body. By default htmx does not swap in an
  // error answer, so the after-request handler passes its text to ferrixNotify, if the page
  // defines that, or "Request failed" when the text is empty. The &amp;&amp; is HTML for &&; the
  // browser decodes it before the script runs. The mismatch note waits until something is typed in
  // the second field, but the button is disabled from the start.
  h.Raw(
      R"html(<form hx-post="/admin/register" hx-target="body" class="space-y-6 rounded-lg border border-gray-200 bg-white p-6 shadow-sm" x-data="{ email: '', password: '', confirmPassword: '', loading: false }" x-on:htmx:before-request="loading = true" x-on:htmx:after-request="loading = false" hx-on::after-request="if (!event.detail.successful &amp;&amp; window.ferrixNotify) ferrixNotify(event.detail.xhr.responseText || 'Request failed', 'error')">
<div class="space-y-3">
<div>
<label for="email-address" class="sr-only">Email address</label>
<input id="email-address" name="email" type="email" required autocomplete="email" placeholder="Email address" class="form-input" x-model="email">
</div>
<div>
<label for="password" class="sr-only">Password</label>
<input id="password" name="password" type="password" required autocomplete="new-password" placeholder="Password" class="form-input" x-model="password">
</div>
<div>
<label for="confirm-password" class="sr-only">Confirm Password</label>
<input id="confirm-password" name="confirm_password" type="password" required autocomplete="new-password" placeholder="Confirm Password" class="form-input" x-model="confirmPassword">
<p class="mt-2 text-xs text-red-600 dark:text-red-400" x-show="confirmPassword !== '' &amp;&amp; password !== confirmPassword" x-cloak>Passwords do not match</p>
</div>
</div>
<button type="submit" class="btn w-full bg-gray-700 text-white hover:bg-gray-800 focus:ring-gray-500 dark:bg-gray-600 dark:hover:bg-gray-500" x-bind:disabled="loading || email === '' || password === '' || confirmPassword === '' || password !== confirmPassword">
<span x-show="!loading">Create User</span>
<span x-show="loading" x-cloak class="inline-flex items-center gap-2"><i class="fas fa-spinner fa-spin" aria-hidden="true"></i>Processing...</span>
</button>
<input type="hidden" name="remember" value="true">
</form>
<p class="text-center text-sm text-gray-600">Already have an account? <a href="/login" class="font-medium text-gray-900 underline hover:text-gray-700">Sign in</a></p>
</div>
</div>
)html");
}

}  // namespace ferrix::components
