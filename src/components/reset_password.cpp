/*
 * Writes the page on which a user with a reset token chooses a new password. The token from the
 * view travels in a hidden field, so the POST to /reset-password carries it together with both
 * passwords. An error message, if there is one, goes between the heading and the form. Alpine only
 * steers the hints and the button; the form itself is a normal browser submit.
 */
#include "components/reset_password.h"

#include "components/password_alert.h"

namespace ferrix::components {

void ResetPassword(Html& h, const ResetPasswordView& view) {
  h.Raw(R"html(<div class="flex justify-center py-8 sm:py-12">
<div class="w-full max-w-md">
<div class="card">
<div class="card-body sm:p-8">
<div class="mb-8 text-center">
<div class="mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-full bg-primary-100 text-primary-600 dark:bg-primary-900 dark:text-primary-300"><i class="fas fa-lock-open text-2xl" aria-hidden="true"></i></div>
<h1 class="text-2xl font-bold text-gray-900">Reset Password</h1>
<p class="mt-2 text-sm text-gray-600">Create a new password for your account</p>
</div>
)html");
  if (!view.errorMessage.empty()) ErrorBox(h, view.errorMessage);
  // The loading flag is set on submit and not cleared here, because a normal submit loads a new
  // page. The button needs at least 8 characters and two equal entries: seven matching characters
  // keep it disabled, and so do two empty fields, whose length is 0. The two hints under the
  // second field have exactly opposite conditions, so one of them is visible at a time. The second
  // password is posted as confirm-password, with a hyphen, unlike confirm_password in the register
  // and profile forms; the handler has to read that spelling.
  h.Raw(
       R"html(<form method="POST" action="/reset-password" class="space-y-6" x-data="{ password: '', confirmPassword: '', loading: false }" x-on:submit="loading = true">
<input type="hidden" name="token")html")
      .Attr("value", view.token)
      .Raw(R"html(>
<div>
<label for="password" class="mb-1 block text-sm font-medium text-gray-700">New Password</label>
<div class="relative">
<div class="pointer-events-none absolute inset-y-0 left-0 flex items-center pl-3 text-gray-400"><i class="fas fa-lock" aria-hidden="true"></i></div>
<input id="password" name="password" type="password" required autocomplete="new-password" placeholder="&bull;&bull;&bull;&bull;&bull;&bull;&bull;&bull;" class="form-input pl-10" x-model="password">
</div>
<p class="mt-2 text-xs text-gray-500" id="password-rules">)html")
      .Text(kPasswordRulesText)
      .Raw(R"html(</p>
</div>
<div>
<label for="confirm-password" class="mb-1 block text-sm font-medium text-gray-700">Confirm New Password</label>
<div class="relative">
<div class="pointer-events-none absolute inset-y-0 left-0 flex items-center pl-3 text-gray-400"><i class="fas fa-check-double" aria-hidden="true"></i></div>
<input id="confirm-password" name="confirm-password" type="password" required autocomplete="new-password" placeholder="&bull;&bull;&bull;&bull;&bull;&bull;&bull;&bull;" class="form-input pl-10" x-model="confirmPassword">
</div>
<p class="mt-2 text-xs text-gray-500" x-show="confirmPassword === '' || password === confirmPassword">Passwords must match</p>
<p class="mt-2 flex items-center gap-1 text-xs text-red-600 dark:text-red-400" x-show="confirmPassword !== '' &amp;&amp; password !== confirmPassword" x-cloak><i class="fas fa-exclamation-triangle" aria-hidden="true"></i>Passwords do not match</p>
</div>
<button type="submit" class="btn-primary w-full" x-bind:disabled="loading || password.length &lt; 8 || password !== confirmPassword">
<span x-show="!loading" class="inline-flex items-center gap-2"><i class="fas fa-check-circle" aria-hidden="true"></i>Reset Password</span>
<span x-show="loading" x-cloak class="inline-flex items-center gap-2"><i class="fas fa-spinner fa-spin" aria-hidden="true"></i>Processing...</span>
</button>
</form>
</div>
<div class="rounded-b-lg border-t border-secondary-200 bg-secondary-50 px-6 py-4 text-center">
<a href="/login" class="inline-flex items-center gap-2 text-sm font-medium text-primary-600 hover:text-primary-700 dark:text-primary-400 dark:hover:text-primary-300"><i class="fas fa-arrow-left" aria-hidden="true"></i>Back to login</a>
</div>
</div>
</div>
</div>
)html");
}

}  // namespace ferrix::components
