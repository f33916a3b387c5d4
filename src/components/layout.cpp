/*
 * Wraps a content component in the complete HTML page: head, skip link, navigation for a signed-in
 * user, main area, footer and an optional toast. What differs by request comes from the
 * RenderContext. Its user values can hold several types, so small accessors read them, and a value
 * of an unexpected type counts as absent. Navigation draws the same links twice, for wide and
 * narrow screens. The asset name map is the one state shared between pages, and it is read without
 * a lock.
 */
#include "components/layout.h"

#include "components/csrf_field.h"

#include <map>

#include "base/time.h"

namespace ferrix::components {
namespace {

// Set once at start-up, before any page is rendered; read-only afterwards.
std::map<std::string, std::string, std::less<>>& AssetNames() {
  // Built on the first call and returned by reference, so SetAssetNames can replace the contents
  // in place.
  static std::map<std::string, std::string, std::less<>> names;
  return names;
}

// "/static/" and the fingerprinted name of a file under static/ when the
// asset step made one, else its own name.
std::string AssetPath(std::string_view logical) {
  // The map's std::less<> lets find take the string_view directly. If "vendor/inter/inter.css" is
  // mapped to "vendor/inter/inter.ab.css", the result is "/static/vendor/inter/inter.ab.css";
  // without an entry it is "/static/vendor/inter/inter.css".
  const auto& names = AssetNames();
  auto it = names.find(logical);
  return "/static/" + (it == names.end() ? std::string(logical) : it->second);
}

// Null stands for both another type and an empty text, so callers need one test. The pointer leads
// into the given value and is good only as long as that value lives unchanged.
const std::string* NonEmptyText(const ContextValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// The first UTF-8 character of a non-empty text; a lone invalid byte counts
// as one character and comes out as U+FFFD through the escaping.
std::string FirstChar(const std::string& text) {
  // char may be signed, in which case bytes from 0x80 up would be negative and fail every
  // comparison below. Reading text[0] relies on the text not being empty.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t n = 1;
  // Tested from the highest lead byte down, since each bound also admits the longer forms. For the
  // bytes C3 A9, 0xC3 reaches only the last test and gives a length of 2.
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  // A text cut off in the middle of a character is shorter than its lead byte announces; this
  // keeps the loop inside it.
  n = std::min(n, text.size());
  for (std::size_t i = 1; i < n; ++i) {
    // Following bytes must have the bit form 10xxxxxx. In C3 41 the second byte gives 0x41 & 0xC0
    // = 0x40, so only the first byte is taken and the 41 is not swallowed.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      n = 1;
      break;
    }
  }
  return text.substr(0, n);
}

void Head(Html& h, std::string_view title, std::string_view csrf_token) {
  h.Raw(R"html(<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
)html");
  CsrfMeta(h, csrf_token);
  // Alpine is deferred until the document is parsed, while htmx and app.js run where they stand.
  // What app.js sets up as it loads is therefore in place before Alpine starts.
  h.Raw(R"html(<link rel="icon" type="image/svg+xml" href="/static/favicon.svg">
<link rel="apple-touch-icon" sizes="180x180" href="/static/apple-touch-icon.png">
<link rel="icon" type="image/png" sizes="32x32" href="/static/favicon-32x32.png">
<link rel="icon" type="image/png" sizes="16x16" href="/static/favicon-16x16.png">
<link rel="manifest" href="/static/site.webmanifest">
<title>)html")
      .Text(title)
      .Raw(" - Ferrix</title>\n<script src=\"")
      .Url(AssetPath("vendor/htmx/htmx.min.js"))
      .Raw("\"></script>\n<script defer src=\"")
      .Url(AssetPath("vendor/alpinejs/cdn.min.js"))
      .Raw(R"html("></script>
<script src="/static/js/app.js"></script>
<link rel="stylesheet" href=")html")
      .Url(AssetPath("vendor/fontawesome/css/all.min.css"))
      .Raw(R"html(">
<link rel="stylesheet" href="/static/css/app.css">
<link rel="stylesheet" href="/static/css/tailwind.css">
<link rel="stylesheet" href=")html")
      .Url(AssetPath("vendor/inter/inter.css"))
      .Raw(R"html(">
</head>
)html");
}

// href is both the link's target and the prefix IsCurrent compares with, so it must not end in a
// slash.
struct NavItem {
  Literal href;
  Literal icon;
  Literal label;
  bool admin_only;
};
// The order here is the order on screen. A new entry appears in the wide bar and in the narrow
// menu without further changes.
constexpr NavItem kNavItems[] = {
    {"/dashboard", "fa-tachometer-alt", "Dashboard", false},
    {"/configs", "fa-cogs", "Configs", false},
    {"/jobs", "fa-tasks", "Jobs", false},
    {"/history", "fa-history", "History", false},
    {"/admin/users", "fa-users", "Users", true},
    {"/admin/tools", "fa-tools", "Admin Tools", true},
    {"/admin/audit", "fa-clipboard-list", "Audit", true},
    {"/admin/workers", "fa-server", "Workers", true},
};

// The section a path belongs to: the item itself or a page below it (a run's
// details belong to History).
bool IsCurrent(const NavItem& item, std::string_view path) {
  const std::string_view href = item.href.view();
  // These two cases come before the prefix test because their paths do not begin with the item's
  // href: "/job-runs/12" would otherwise mark no section at all.
  if (href == "/history" && path.starts_with("/job-runs/")) return true;
  if (href == "/admin/users" && path.starts_with("/admin/register")) return true;
  if (!path.starts_with(href)) return false;
  // The prefix has to end at a boundary: "/jobs", "/jobs/5" and "/jobs.csv" belong to "/jobs", but
  // "/jobsearch" does not. The index is in range, because a path that starts with href and differs
  // in size is longer.
  return path.size() == href.size() || path[href.size()] == '/' || path[href.size()] == '.';
}

void NavLink(Html& h, const NavItem& item, bool current, bool in_menu) {
  h.Raw("<a href=\"").Raw(item.href).Raw("\" class=\"");
  if (in_menu) {
    // Both arms are made Literal explicitly; two bare string literals of different lengths would
    // meet as const char* and lose their array type.
    h.Raw(current ? Literal("nav-menu-link nav-menu-link-active") : Literal("nav-menu-link"));
  } else {
    h.Raw(current ? Literal("nav-link-active") : Literal("nav-link"));
  }
  h.Raw("\"");
  if (current) h.Raw(" aria-current=\"page\"");
  h.Raw("><i class=\"fas ")
      .Raw(item.icon)
      .Raw(" w-4 text-center\" aria-hidden=\"true\"></i>")
      .Raw(item.label)
      .Raw("</a>\n");
}

// Entries for administrators are left out of the markup altogether for other users, not merely
// hidden by a style.
void NavLinks(Html& h, const RenderContext& ctx, bool in_menu) {
  for (const NavItem& item : kNavItems) {
    if (item.admin_only && !isAdmin(ctx)) continue;
    NavLink(h, item, IsCurrent(item, ctx.current_path), in_menu);
  }
}

// Holds two nested Alpine scopes, "menu" for the narrow-screen links and "open" for the user menu,
// so each opens and closes by itself. Escape closes both, and for the narrow menu it also puts the
// focus back on its button.
void Navigation(Html& h, const RenderContext& ctx) {
  h.Raw(
      R"html(<nav aria-label="Main" class="sticky top-0 z-40 bg-white dark:bg-secondary-800 border-b border-secondary-200 dark:border-secondary-700 shadow-custom">
<div class="max-w-7xl mx-auto px-4 sm:px-6 lg:px-8">
<div class="flex justify-between h-16" x-data="{ menu: false }" x-on:keydown.escape.window="if (menu) { menu = false; $refs.menuButton.focus() }">
<div class="flex">
<button type="button" x-ref="menuButton" class="mr-2 flex h-10 w-10 items-center justify-center self-center rounded-md text-gray-600 hover:bg-secondary-100 focus:outline-none focus:ring-2 focus:ring-primary-500 dark:text-gray-300 dark:hover:bg-secondary-700 sm:hidden" aria-controls="nav-menu" x-bind:aria-expanded="menu ? 'true' : 'false'" aria-expanded="false" x-on:click="menu = !menu; if (menu) $nextTick(() =&gt; $refs.menu.querySelector('a').focus())"><span class="sr-only">Menu</span><i class="fas fa-bars" aria-hidden="true" x-show="!menu"></i><i class="fas fa-times" aria-hidden="true" x-show="menu" x-cloak></i></button>
<a href="/" class="flex flex-shrink-0 items-center gap-2 text-xl font-bold text-primary-600 dark:text-primary-400"><i class="fas fa-exchange-alt" aria-hidden="true"></i><span>Ferrix</span></a>
<div id="nav-links" class="hidden sm:ml-10 sm:flex sm:space-x-4 xl:space-x-8">
)html");
  NavLinks(h, ctx, false);
  // The outside-click handler makes an exception for the menu button, since one click on it would
  // otherwise both toggle the menu and count as a click outside.
  h.Raw(R"html(</div>
</div>
<div id="nav-menu" x-ref="menu" x-show="menu" x-cloak x-on:click.outside="if (!$refs.menuButton.contains($event.target)) menu = false" class="absolute inset-x-0 top-16 z-40 border-b border-secondary-200 bg-white px-4 py-2 shadow-custom-lg dark:border-secondary-700 dark:bg-secondary-800 sm:hidden">
)html");
  NavLinks(h, ctx, true);
  h.Raw(R"html(</div>
<div class="flex items-center gap-3">
<button id="theme-toggle" type="button" title="Switch theme" aria-label="Switch theme" class="flex h-9 w-9 items-center justify-center rounded-full text-gray-500 hover:text-gray-700 hover:bg-secondary-100 dark:text-gray-300 dark:hover:text-white dark:hover:bg-secondary-700 focus:outline-none focus:ring-2 focus:ring-primary-500 transition-colors duration-200"><span class="dark:hidden"><i class="fas fa-moon" aria-hidden="true"></i></span><span class="hidden dark:inline"><i class="fas fa-sun" aria-hidden="true"></i></span></button>
<div class="relative" x-data="{ open: false }" x-on:click.outside="open = false" x-on:keydown.escape.window="open = false">
<button type="button" x-on:click="open = !open" x-bind:aria-expanded="open" aria-haspopup="true" class="flex h-9 w-9 items-center justify-center rounded-full bg-primary-600 text-sm font-semibold text-white hover:bg-primary-700 focus:outline-none focus:ring-2 focus:ring-primary-500 focus:ring-offset-2 dark:focus:ring-offset-secondary-800 transition-colors duration-200"><span class="sr-only">Open user menu</span><span aria-hidden="true">)html")
      .Text(getUserInitial(ctx))
      .Raw(R"html(</span></button>
<div x-show="open" x-cloak x-transition.origin.top.right class="absolute right-0 z-50 mt-2 w-64 rounded-lg bg-white dark:bg-secondary-800 py-1 shadow-custom-lg ring-1 ring-black/5 dark:ring-white/10" role="menu">
<div class="px-4 py-3 border-b border-secondary-200 dark:border-secondary-700"><p class="text-sm text-gray-500 dark:text-gray-400">Signed in as <span class="font-medium text-gray-900 dark:text-white break-all">)html")
      .Text(getUserEmail(ctx))
      .Raw(R"html(</span></p></div>
<a href="/profile" role="menuitem" class="flex items-center gap-2 px-4 py-2 text-sm text-gray-700 hover:bg-secondary-100 dark:text-gray-200 dark:hover:bg-secondary-700"><i class="fas fa-user-circle w-4 text-center" aria-hidden="true"></i>Profile</a>
<form method="POST" action="/logout">)html");
  // Signing out is a POST form and not a link, so the token has to be a field inside it.
  CsrfField(h, ctx.csrf_token);
  h.Raw(
      R"html(<button type="submit" role="menuitem" class="flex w-full items-center gap-2 px-4 py-2 text-left text-sm text-red-600 hover:bg-secondary-100 dark:text-red-400 dark:hover:bg-secondary-700"><i class="fas fa-sign-out-alt w-4 text-center" aria-hidden="true"></i>Sign out</button></form>
</div>
</div>
</div>
</div>
</div>
</nav>
)html");
}

}  // namespace

// The id may be held as an integer or as a double. Integer 0 and a double of 0 or less mean nobody
// is signed in, as does every other type the value can hold.
bool isLoggedIn(const RenderContext& ctx) {
  if (const auto* id = std::get_if<std::uint64_t>(&ctx.user_id)) return *id != 0;
  if (const auto* id = std::get_if<double>(&ctx.user_id)) return *id > 0;
  return false;
}

// Only a bool that is true counts; a text such as "true" or a number gives false.
bool isAdmin(const RenderContext& ctx) {
  const auto* flag = std::get_if<bool>(&ctx.is_admin);
  return flag != nullptr && *flag;
}

// Tries the username, then the e-mail address, then falls back to "U". The character is returned
// as stored, so "maria" gives "m" and not "M".
std::string getUserInitial(const RenderContext& ctx) {
  if (const auto* name = NonEmptyText(ctx.username)) return FirstChar(*name);
  if (const auto* email = NonEmptyText(ctx.email)) return FirstChar(*email);
  return "U";
}

// The menu has to show something after "Signed in as", so a missing or empty address is replaced
// by the placeholder.
std::string getUserEmail(const RenderContext& ctx) {
  if (const auto* email = NonEmptyText(ctx.email)) return *email;
  return std::string(kPlaceholderEmail);
}

// Appends the page strictly from top to bottom, so content runs after the head and navigation are
// already written and cannot change them.
void LayoutWithContext(Html& out, std::string_view title, const RenderContext& ctx,
                       const Component& content) {
  out.Raw("<!DOCTYPE html>\n<html lang=\"en\" class=\"light h-full\">\n");
  // The token is passed only for a signed-in user; anyone else's head gets an empty view. The view
  // points into ctx, so no copy is made.
  Head(out, title, isLoggedIn(ctx) ? std::string_view(ctx.csrf_token) : std::string_view());
  out.Raw(
      "<body class=\"min-h-full flex flex-col bg-secondary-50 dark:bg-secondary-900 "
      "text-secondary-900 dark:text-secondary-100 font-sans antialiased\">\n");
  out.Raw(
      "<a href=\"#main\" class=\"sr-only focus:not-sr-only focus:absolute focus:left-2 "
      "focus:top-2 focus:z-50 focus:rounded focus:bg-white focus:px-3 focus:py-2\">Skip to "
      "content</a>\n");
  if (isLoggedIn(ctx)) Navigation(out, ctx);
  out.Raw(
      "<main id=\"main\" class=\"flex-grow w-full max-w-7xl mx-auto px-4 py-8 sm:px-6 lg:px-8 "
      "animate-fadeIn\">\n");
  // The test allows a page without content, which leaves the main element empty.
  if (content) content(out);
  // The year is taken from the clock at each rendering, so a long-running server moves on to the
  // new year by itself.
  out.Raw(R"html(
</main>
<footer class="mt-auto bg-white dark:bg-secondary-800 border-t border-secondary-200 dark:border-secondary-700">
<div class="max-w-7xl mx-auto px-4 py-4 sm:px-6 lg:px-8"><p class="text-center text-sm text-gray-600 dark:text-gray-400">Ferrix &copy; )html")
      .Int(base::ToCivil(base::Time::Now()).year)
      .Raw(R"html( | Managed File Transfer</p></div>
</footer>
)html");
  // Read by app.js, which shows it like every other toast.
  if (!ctx.toast.empty()) {
    out.Raw("<div id=\"page-toast\" hidden data-type=\"success\"").Attr("data-message", ctx.toast);
    out.Raw("></div>\n");
  }
  out.Raw(R"html(</body>
</html>
)html");
}

// Renders into a buffer of its own and hands the finished text over, for callers that have no Html
// to append to.
std::string LayoutWithContext(std::string_view title, const RenderContext& ctx,
                              const Component& content) {
  Html out;
  LayoutWithContext(out, title, ctx, content);
  return out.Take();
}

// Replaces the whole map instead of merging, so names from an earlier call are gone. Calling it
// while pages are being rendered would race with the lookups in AssetPath.
void SetAssetNames(std::map<std::string, std::string, std::less<>> names) {
  AssetNames() = std::move(names);
}

}  // namespace ferrix::components
