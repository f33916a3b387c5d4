// Writes sample pages in the page shell, for looking at the shared look in a
// browser: ferrix_preview OUT_DIR, then serve the repository root over HTTP
// (so /static resolves) and open /OUT_DIR/preview-admin.html.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "components/layout.h"

namespace {

using ferrix::components::Html;
using ferrix::components::RenderContext;

// Awkward values: they must come back exactly in the Alpine fields below.
const char* const kNasty[] = {
    "O'Brien \\ back\\slash",   "</script><script>alert(1)</script>",
    "\"quoted\" & <b>bold</b>", "line one\nline two",
    "sep\u2028arator",  // LINE SEPARATOR in the middle
};

// Sends the same awkward strings through the different ways of writing a value: JsString inside a
// script expression, Attr and JsonAttr inside an attribute, and Text between tags. The markup is
// cut wherever such a value goes in, so a Raw piece may end in the middle of a tag or an attribute
// and the next one continues it.
void Showcase(Html& h) {
  h.Raw(R"html(<div class="space-y-8">
<div class="flex items-center justify-between">
<h1 class="text-2xl font-bold text-gray-900 flex items-center gap-3"><i class="fas fa-palette text-primary-600"></i>Shared look</h1>
<a href="#" class="btn-primary"><i class="fas fa-plus"></i>New Configuration</a>
</div>
<div class="grid grid-cols-1 gap-6 md:grid-cols-3">
<div class="card"><div class="card-body flex items-center gap-4"><div class="flex h-12 w-12 items-center justify-center rounded-full bg-blue-100 text-blue-600 dark:bg-blue-900 dark:text-blue-300"><i class="fas fa-exchange-alt"></i></div><div><p class="text-sm text-gray-500">Active Transfers</p><p class="text-2xl font-semibold text-gray-900">3</p></div></div></div>
<div class="card"><div class="card-body flex items-center gap-4"><div class="flex h-12 w-12 items-center justify-center rounded-full bg-green-100 text-green-600 dark:bg-green-900 dark:text-green-300"><i class="fas fa-check"></i></div><div><p class="text-sm text-gray-500">Completed Today</p><p class="text-2xl font-semibold text-gray-900">12</p></div></div></div>
<div class="card"><div class="card-body flex items-center gap-4"><div class="flex h-12 w-12 items-center justify-center rounded-full bg-red-100 text-red-600 dark:bg-red-900 dark:text-red-300"><i class="fas fa-exclamation"></i></div><div><p class="text-sm text-gray-500">Failed Transfers</p><p class="text-2xl font-semibold text-gray-900">1</p></div></div></div>
</div>
<div class="card">
<div class="card-header"><h2 class="text-lg font-medium text-gray-900 flex items-center gap-2"><i class="fas fa-cog text-primary-600"></i>Buttons and badges</h2></div>
<div class="card-body space-y-4">
<div class="flex flex-wrap gap-3"><button class="btn-primary">Primary</button><button class="btn-secondary">Secondary</button><button class="btn-danger"><i class="fas fa-trash"></i>Danger</button><button class="btn-warning"><i class="fas fa-upload"></i>Warning</button><button class="btn-primary" disabled>Disabled</button></div>
<div class="flex flex-wrap gap-3"><span class="badge-success"><i class="fas fa-check"></i>Completed</span><span class="badge-warning">Warning</span><span class="badge-danger"><i class="fas fa-times"></i>Failed</span><span class="badge-info"><i class="fas fa-sync"></i>running</span><span class="badge bg-gray-100 text-gray-800"><i class="fas fa-pause"></i>Inactive</span></div>
<div class="flex gap-6 border-b border-secondary-200"><a href="#" class="nav-link-active py-2">Active tab</a><a href="#" class="nav-link py-2">Other tab</a></div>
</div>
</div>
<div class="card">
<div class="card-header"><h2 class="text-lg font-medium text-gray-900">Form fields (values must read back exactly)</h2></div>
<div class="card-body">
<form class="space-y-4" x-data="{ )html");
  // Gives the form's x-data one field per value: i = 0 writes v0: '...' and so on up to v4. The
  // comma after the last is needed, because the next piece goes on with the field "on". The 5 here
  // and in the loop below must equal the number of entries in kNasty; with fewer entries the loops
  // would read past its end.
  for (int i = 0; i < 5; ++i) {
    // The value sits in a single-quoted JavaScript string that itself sits in a double-quoted HTML
    // attribute, so it has to survive both. Value 0 tries the first with an apostrophe and
    // backslashes, value 2 the second with double quotes.
    h.Raw("v").Int(i).Raw(": '").JsString(kNasty[i]).Raw("', ");
  }
  // Ends the object, the attribute and the form's opening tag.
  h.Raw(R"html(on: true }">
)html");
  // Each value appears in three ways: x-model fills the input from the matching script field,
  // data-expected holds the text as a plain attribute, and the hint shows it as page text.
  // Comparing the input with data-expected in the browser shows whether the script string was read
  // back as it was given.
  for (int i = 0; i < 5; ++i) {
    h.Raw("<div><label class=\"block text-sm font-medium text-gray-700 mb-1\">Value ")
        .Int(i)
        .Raw("</label><input class=\"form-input\" type=\"text\" x-model=\"v")
        .Int(i)
        .Raw("\"")
        .Attr("data-expected", kNasty[i])
        .Raw("><p class=\"mt-1 text-xs text-gray-500\">Hint text: ")
        .Text(kNasty[i])
        .Raw("</p></div>\n");
  }
  // The button's tag stays open until JsonAttr has added hx-vals; the next piece begins with the
  // ">" that ends it. The JSON brings quotes of its own and value 2 adds more, so it tests
  // escaping inside an attribute. ordered_json keeps "page" before "search". Further down, value 1
  // fills a table cell, where its script tags must show as text. The last two buttons raise the
  // window's "notification" event, one with type error and one with success.
  h.Raw(
       R"html(<label class="flex items-center gap-2 text-sm text-gray-700"><input type="checkbox" class="form-checkbox" x-model="on">Archive files after transfer</label>
<div class="flex justify-end gap-3"><a href="#" class="btn-secondary">Cancel</a><button type="button" class="btn-primary")html")
      .JsonAttr("hx-vals", nlohmann::ordered_json{{"page", 2}, {"search", kNasty[2]}})
      .Raw(R"html(>Save Changes</button></div>
</form>
</div>
</div>
<div class="card">
<div class="card-header"><h2 class="text-lg font-medium text-gray-900">Table</h2></div>
<div class="card-body">
<div class="table-container"><table class="table"><thead><tr><th>Name</th><th>Size</th><th>Date</th><th class="text-right">Action</th></tr></thead><tbody>
<tr><td class="text-gray-900">ferrix_backup_2025-03-08.db</td><td class="text-gray-500">1.25 MB</td><td class="text-gray-500">Mar 08, 2025 10:00:00</td><td class="text-right"><a class="text-primary-600 hover:text-primary-800" href="#"><i class="fas fa-download"></i></a></td></tr>
<tr><td class="text-gray-900">)html")
      .Text(kNasty[1])
      .Raw(
          R"html(</td><td class="text-gray-500">12.00 KB</td><td class="text-gray-500">Mar 07, 2025 09:30:12</td><td class="text-right"><a class="text-primary-600 hover:text-primary-800" href="#"><i class="fas fa-download"></i></a></td></tr>
</tbody></table></div>
</div>
</div>
<div class="flex gap-3"><button type="button" class="btn-secondary" onclick="window.dispatchEvent(new CustomEvent('notification', {detail: {message: 'Failed to create job: bad cron', type: 'error'}}))">Error toast</button><button type="button" class="btn-secondary" onclick="window.dispatchEvent(new CustomEvent('notification', {detail: {message: 'Config deleted successfully', type: 'success'}}))">Success toast</button></div>
<p class="text-center text-sm text-gray-500">Configurations define how files are transferred between systems</p>
</div>)html");
}

// Replaces whatever the file held before. Binary mode keeps line ends as they were rendered, on
// systems that would translate them too. On failure the path goes to stderr and the caller gets
// false.
bool Write(const std::filesystem::path& path, const std::string& page) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << page;
  // Closing comes before the test because buffered bytes may reach the disk only now, and a full
  // disk would show up only here. A failed open or write also leaves the stream in a failed state,
  // so the one test covers all three steps.
  out.close();
  if (!out) {
    std::fprintf(stderr, "preview: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a tool run by hand; a throw ends it with the reason.
int main(int argc, char** argv) {
  // Without an argument the pages go to "preview" under the working directory.
  const std::filesystem::path dir = argc > 1 ? argv[1] : "preview";
  std::error_code ec;
  // A directory that already exists is no error, so the tool can be run again over its earlier
  // output.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "preview: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  RenderContext user;
  // Has to be unsigned: a signed integer would not count as signed in, and the page would lack its
  // navigation.
  user.user_id = std::uint64_t{2};
  user.username = "alice";
  user.email = "alice@example.com";
  user.is_admin = false;
  // Copied from the first user, so the two contexts differ only in the administrator flag.
  RenderContext admin = user;
  admin.is_admin = true;
  // A short fixed card, enough to show the shell as a signed-out visitor gets it.
  const auto login = [](Html& h) {
    h.Raw(
        R"html(<div class="max-w-md mx-auto card"><div class="card-body text-center space-y-2"><i class="fas fa-lock text-3xl text-primary-600"></i><h2 class="text-2xl font-bold text-gray-900">Sign In</h2><p class="text-gray-600">Access your Ferrix account</p></div></div>)html");
  };
  // The writes run in order and && stops at the first failure: pages already written stay, later
  // ones are not rendered, and the tool exits with 1. The empty RenderContext gives the signed-out
  // shell. The angle brackets in the last title show that titles are escaped.
  const bool ok = Write(dir / "preview-signed-out.html",
                        ferrix::components::LayoutWithContext("Login", RenderContext{}, login)) &&
                  Write(dir / "preview-user.html",
                        ferrix::components::LayoutWithContext("Dashboard", user, Showcase)) &&
                  Write(dir / "preview-admin.html",
                        ferrix::components::LayoutWithContext("Shared <look>", admin, Showcase));
  return ok ? 0 : 1;
}
