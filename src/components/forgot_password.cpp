/*
 * Renders the page for requesting a password reset link. ForgotPassword writes the heading, then
 * the messages the view carries, then the form and a link back to the login page. The form is a
 * plain POST to /forgot-password, so a result is shown by rendering the page again with a message
 * set in the view.
 */
#include "components/forgot_password.h"

#include "components/password_alert.h"

namespace ferrix::components {

void ForgotPassword(Html& h, const ForgotPasswordView& view) {
  h.Raw(R"html(<div class="flex justify-center py-8 sm:py-12">
<div class="w-full max-w-md">
<div class="card">
<div class="card-body sm:p-8">
<div class="mb-8 text-center">
<div class="mx-auto mb-4 flex h-14 w-14 items-center justify-center rounded-full bg-primary-100 text-primary-600 dark:bg-primary-900 dark:text-primary-300"><i class="fas fa-key text-2xl" aria-hidden="true"></i></div>
<h1 class="text-2xl font-bold text-gray-900">Password Reset</h1>
<p class="mt-2 text-sm text-gray-600">Enter your email to receive a reset link</p>
</div>
)html");
  // The two messages are tested separately, and an empty string means that no box is written.
  if (!view.errorMessage.empty()) ErrorBox(h, view.errorMessage);
  if (!view.successMessage.empty()) SuccessBox(h, view.successMessage);
  // This note is added above the form and doesn't replace it: the form is still rendered when mail
  // isn't set up.
  if (!view.mailConfigured) {
    h.Raw(
        R"html(<div id="mail-not-configured" role="note" class="mb-6 flex items-start gap-3 rounded-md border border-amber-300 bg-amber-50 p-4 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-900/30 dark:text-amber-100"><i class="fas fa-info-circle mt-0.5" aria-hidden="true"></i><p>E-mail is not set up on this server, so no reset link can be sent. Ask an administrator to reset your password.</p></div>
)html");
  }
  // Submitting sets loading, which disables the button and shows the spinner, so a second click
  // doesn't send the request twice. Nothing sets it back, since the answer loads a new page. The
  // email model starts empty, so the field is blank after each render. The button also stays
  // disabled until the text contains an @; the closer check is left to the browser's email input
  // type.
  h.Raw(
      R"html(<form method="POST" action="/forgot-password" class="space-y-6" x-data="{ email: '', loading: false }" x-on:submit="loading = true">
<div>
<label for="email" class="mb-1 block text-sm font-medium text-gray-700">Email address</label>
<div class="relative">
<div class="pointer-events-none absolute inset-y-0 left-0 flex items-center pl-3 text-gray-400"><i class="fas fa-envelope" aria-hidden="true"></i></div>
<input id="email" name="email" type="email" required autocomplete="email" placeholder="you@example.com" class="form-input pl-10" x-model="email">
</div>
<p class="mt-2 text-xs text-gray-500">We'll send a password reset link to this email</p>
</div>
<button type="submit" class="btn-primary w-full" x-bind:disabled="loading || email === '' || !email.includes('@')">
<span x-show="!loading" class="inline-flex items-center gap-2"><i class="fas fa-paper-plane" aria-hidden="true"></i>Send Reset Link</span>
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
