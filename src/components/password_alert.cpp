/*
 * Writes a green or red message box. The PasswordAlert that takes an Html makes the markup; the
 * one returning a string runs it on a buffer of its own, and ErrorBox and SuccessBox put it in a
 * div with a bottom margin, so the look is set in one place.
 */
#include "components/password_alert.h"

namespace ferrix::components {

void PasswordAlert(Html& h, AlertKind kind, std::string_view message) {
  if (kind == AlertKind::kSuccess) {
    h.Raw(
        R"html(<div role="alert" class="flex items-start gap-3 rounded-md border border-green-200 bg-green-50 p-4 text-sm text-green-800 dark:border-green-800 dark:bg-green-900/40 dark:text-green-200"><i class="fas fa-check-circle mt-0.5 text-green-500 dark:text-green-400" aria-hidden="true"></i><span>)html");
  } else {
    h.Raw(
        R"html(<div role="alert" class="flex items-start gap-3 rounded-md border border-red-200 bg-red-50 p-4 text-sm text-red-800 dark:border-red-800 dark:bg-red-900/40 dark:text-red-200"><i class="fas fa-exclamation-circle mt-0.5 text-red-500 dark:text-red-400" aria-hidden="true"></i><span>)html");
  }
  // Closes the span and the div that either branch has opened.
  h.Text(message).Raw("</span></div>");
}

std::string PasswordAlert(AlertKind kind, std::string_view message) {
  Html h;
  PasswordAlert(h, kind, message);
  return h.Take();
}

void ErrorBox(Html& h, std::string_view message) {
  h.Raw("<div class=\"mb-6\">");
  PasswordAlert(h, AlertKind::kError, message);
  h.Raw("</div>\n");
}

void SuccessBox(Html& h, std::string_view message) {
  h.Raw("<div class=\"mb-6\">");
  PasswordAlert(h, AlertKind::kSuccess, message);
  h.Raw("</div>\n");
}

}  // namespace ferrix::components
