/*
 * Writes the sign-in card as fixed markup with one variable part, the message above the form.
 * Login writes the heading, passes a non-empty message to MessageBox, then writes the form.
 * MessageBox takes its look from the message's wording alone, through IsSuccessMessage, so
 * rewording a message can change its colour.
 */
#include "components/login.h"

#include <string_view>

namespace ferrix::components {
namespace {

// Both tests respect case. The prefix must stand at the very start, while "success" may stand
// anywhere: "Saved successfully" matches, "Success" with a capital does not.
bool IsSuccessMessage(std::string_view message) {
  return message.starts_with("Password reset") || message.find("success") != std::string_view::npos;
}

// The role follows the colour: screen readers announce "status" politely, while "alert"
// interrupts. Both branches leave the paragraph and the box open for the shared line at the end to
// close.
void MessageBox(Html& h, std::string_view message) {
  if (IsSuccessMessage(message)) {
    h.Raw(
        R"html(<div id="login-message" role="status" class="mb-6 flex items-start gap-3 rounded-md border border-green-200 bg-green-50 px-4 py-3 text-sm text-green-800 dark:border-green-800 dark:bg-green-900/40 dark:text-green-200"><i class="fas fa-check-circle mt-0.5" aria-hidden="true"></i><p>)html");
  } else {
    h.Raw(
        R"html(<div id="login-message" role="alert" class="mb-6 flex items-start gap-3 rounded-md border border-red-200 bg-red-50 px-4 py-3 text-sm text-red-800 dark:border-red-800 dark:bg-red-900/40 dark:text-red-200"><i class="fas fa-exclamation-circle mt-0.5" aria-hidden="true"></i><p>)html");
  }
  // Text escapes the message, so markup in it shows as characters.
  h.Text(message).Raw("</p></div>\n");
}

}  // namespace

void Login(Html& h, const LoginView& view) {
  h.Raw(R"html(<div class="flex justify-center py-6 sm:py-10">
<div class="w-full max-w-md">
<div class="card overflow-hidden">
<div class="px-6 py-8 sm:px-10">
<div class="mb-8 text-center">
<div class="mx-auto flex h-14 w-14 items-center justify-center rounded-full bg-primary-100 text-primary-600 dark:bg-primary-900/50 dark:text-primary-300"><i class="fas fa-lock text-xl" aria-hidden="true"></i></div>
<h1 class="mt-4 text-2xl font-bold text-gray-900">Sign In</h1>
<p class="mt-1 text-sm text-gray-500">Access your Ferrix account</p>
</div>
)html");
  if (!view.errorMessage.empty()) MessageBox(h, view.errorMessage);
  // The Alpine fields drive the button. It starts with a plain disabled attribute, and the binding
  // then enables it once both fields hold text. Submitting sets loading, which disables it again,
  // so a second click does not post twice, and swaps the label for the spinner.
  h.Raw(
      R"html(<form method="POST" action="/login" class="space-y-5" x-data="{ email: '', password: '', loading: false }" x-on:submit="loading = true">
<div>
<label for="email" class="mb-1 block text-sm font-medium text-gray-700">Email address</label>
<div class="relative">
<span class="pointer-events-none absolute inset-y-0 left-0 flex items-center pl-3 text-gray-400"><i class="fas fa-envelope" aria-hidden="true"></i></span>
<input id="email" name="email" type="email" autocomplete="email" required x-model="email" placeholder="you@example.com" class="form-input pl-10">
</div>
</div>
<div>
<label for="password" class="mb-1 block text-sm font-medium text-gray-700">Password</label>
<div class="relative">
<span class="pointer-events-none absolute inset-y-0 left-0 flex items-center pl-3 text-gray-400"><i class="fas fa-key" aria-hidden="true"></i></span>
<input id="password" name="password" type="password" autocomplete="current-password" required x-model="password" placeholder="&bull;&bull;&bull;&bull;&bull;&bull;&bull;&bull;" class="form-input pl-10">
</div>
</div>
<div class="flex items-center justify-end">
<a href="/forgot-password" class="text-sm font-medium text-primary-600 hover:text-primary-500 dark:text-primary-400 dark:hover:text-primary-300">Forgot password?</a>
</div>
<button type="submit" class="btn-primary w-full py-2.5" disabled x-bind:disabled="email === '' || password === '' || loading">
<span x-show="!loading" class="inline-flex items-center gap-2"><i class="fas fa-sign-in-alt" aria-hidden="true"></i>Sign in</span>
<span x-show="loading" x-cloak class="inline-flex items-center gap-2"><i class="fas fa-spinner fa-spin" aria-hidden="true"></i>Processing...</span>
</button>
</form>
</div>
<div class="flex items-center justify-center gap-2 border-t border-secondary-200 bg-secondary-50 px-6 py-4 text-sm text-gray-600"><i class="fas fa-info-circle text-primary-500" aria-hidden="true"></i><span>Contact an administrator to create an account</span></div>
</div>
</div>
</div>
)html");
}

}  // namespace ferrix::components
