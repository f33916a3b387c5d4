/*
 * Writes the static welcome page into the caller's Html buffer. Home emits one large opening
 * block, then the feature items, then the closing tags, so the pieces form valid markup only in
 * that order. Feature takes a Literal, so its text goes out unescaped and has to be valid HTML as
 * typed.
 */
#include "components/home.h"

namespace ferrix::components {
namespace {

void Feature(Html& h, Literal text) {
  h.Raw(
       "<li class=\"flex items-start gap-3\"><i class=\"fas fa-check mt-1 text-green-500\" "
       "aria-hidden=\"true\"></i><span>")
      .Raw(text)
      .Raw("</span></li>\n");
}

}  // namespace

void Home(Html& h) {
  // The block stops right after the opening ul tag, leaving it and four div elements open for the
  // items that follow.
  h.Raw(R"html(<div class="mx-auto max-w-3xl py-6 sm:py-10">
<div class="mb-10 text-center">
<h1 class="flex items-center justify-center gap-3 text-3xl font-bold text-gray-900 sm:text-4xl"><i class="fas fa-exchange-alt text-primary-600 dark:text-primary-400" aria-hidden="true"></i><span>Welcome to Ferrix</span></h1>
<p class="mt-3 text-lg text-gray-600">A modern managed file transfer solution</p>
</div>
<div class="card">
<div class="card-header"><h2 class="text-lg font-semibold text-gray-900">Get Started</h2></div>
<div class="card-body space-y-6">
<div class="flex flex-col gap-4 sm:flex-row sm:items-center sm:justify-between">
<p class="flex items-center gap-3 text-gray-700"><i class="fas fa-sign-in-alt text-xl text-primary-600 dark:text-primary-400" aria-hidden="true"></i><span>Log in to access the file transfer management system.</span></p>
<a href="/login" class="btn-primary flex-shrink-0"><i class="fas fa-sign-in-alt" aria-hidden="true"></i>Log In</a>
</div>
<div class="border-t border-secondary-200 pt-6">
<h3 class="mb-3 text-sm font-semibold uppercase tracking-wide text-gray-500">Key Features</h3>
<ul class="grid grid-cols-1 gap-3 text-gray-700 sm:grid-cols-2">
)html");
  Feature(h, "Secure file transfers with encryption");
  Feature(h, "Automated scheduling and monitoring");
  Feature(h, "Comprehensive transfer history tracking");
  Feature(h, "User-friendly interface with dark mode support");
  // Closes the list, then the features section, the card body, the card and the outer wrapper.
  h.Raw(R"html(</ul>
</div>
</div>
</div>
</div>
)html");
}

}  // namespace ferrix::components
