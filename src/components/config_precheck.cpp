/*
 * Renders the checks around a configuration form and holds the browser code behind them.
 * kPrecheckState is a run of Alpine object members without outer braces, to be joined by a comma
 * to the form's own fields; the markup functions bind to its names, so a rename has to be made in
 * both. Its requests pass through post, which sends the whole form plus extras and turns an answer
 * that isn't JSON into an error body. Each request sets a busy flag first and clears it in
 * finally, so a failure doesn't leave its button disabled. JobPreviewPanel carries its own smaller
 * state.
 */
#include "components/config_precheck.h"

namespace ferrix::components {

// Requests go with the page's CSRF token, as htmx sends it.
const Literal kPrecheckState =
    "errors: {}, tests: { source: null, destination: null },"
    " testing: { source: false, destination: false },"
    " browser: { open: false, side: 'source', path: '', folders: [], error: '', loading: false },"
    " preview: null, previewError: '', previewing: false,"
    " async post(url, extra) {"
    " const fd = new FormData(this.$root);"
    " for (const [k, v] of Object.entries(extra)) fd.set(k, v);"
    " const meta = document.querySelector('meta[name=\"csrf-token\"]');"
    " const res = await fetch(url, { method: 'POST', body: fd, credentials: 'same-origin',"
    " headers: { 'X-CSRF-Token': meta ? meta.getAttribute('content') : '' } });"
    " let body; try { body = await res.json(); } catch (e) { body = { error: 'The server answered "
    "' + res.status } }"
    " return { status: res.status, body: body };"
    " },"
    " async testSide(side) {"
    " this.testing[side] = true; this.tests[side] = null;"
    " try { this.tests[side] = (await this.post('/test-connection', { side: side })).body; }"
    " catch (e) { this.tests[side] = { success: false, message: 'The server could not be reached' "
    "}; }"
    " finally { this.testing[side] = false; }"
    " },"
    " async browse(side, path) {"
    " Object.assign(this.browser, { open: true, side: side, loading: true, error: '' });"
    " try {"
    " const r = await this.post('/browse-directory', { side: side, browse_path: path });"
    " if (r.status === 200) { this.browser.path = r.body.path; this.browser.folders = "
    "r.body.folders; }"
    " else { this.browser.path = path; this.browser.folders = []; this.browser.error = "
    "r.body.error || ''; }"
    " } catch (e) { this.browser.error = 'The server could not be reached'; }"
    " finally { this.browser.loading = false; }"
    " },"
    " crumbs() {"
    " const p = this.browser.path; const abs = p.startsWith('/');"
    " const out = [{ label: abs ? '/' : 'top', path: abs ? '/' : '' }]; let acc = '';"
    " for (const part of p.split('/').filter(Boolean)) {"
    " acc = abs || acc !== '' ? acc + '/' + part : part; out.push({ label: part, path: acc }); }"
    " return out;"
    " },"
    " into(name) { const p = this.browser.path;"
    " return p === '' ? name : (p.endsWith('/') ? p + name : p + '/' + name); },"
    " pick() {"
    " if (this.browser.side === 'source') this.sourcePath = this.browser.path;"
    " else this.destinationPath = this.browser.path;"
    " this.browser.open = false;"
    " },"
    " async runPreview() {"
    " this.previewing = true; this.previewError = '';"
    " try { const r = await this.post('/configs/preview', {});"
    " if (r.status === 200) { this.preview = r.body; } else { this.preview = null;"
    " this.previewError = r.body.error || ''; }"
    " } catch (e) { this.previewError = 'The server could not be reached'; }"
    " finally { this.previewing = false; this.$nextTick(() => this.$dispatch('preview-done')); }"
    " },"
    " fieldErrors(xhr) {"
    " try { this.errors = JSON.parse(xhr.getResponseHeader('X-Field-Errors') || '{}'); }"
    " catch (e) { this.errors = {}; }"
    " }";

// Binds a paragraph to one entry of the errors object, which fieldErrors replaces as a whole from
// the X-Field-Errors header, so messages of an earlier answer vanish with the next one. A missing
// header or one that isn't valid JSON gives an empty object. The key is placed after a dot in a
// script expression, so it must be a plain JavaScript identifier: a key with a hyphen would be
// read as a subtraction. A field without an entry is undefined, which keeps the paragraph hidden.
void FieldError(Html& h, std::string_view key) {
  // Keys are constants of the field list.
  h.Raw(
       "<p class=\"field-error mt-1 text-xs font-medium text-red-600 dark:text-red-400\" "
       "x-show=\"errors.")
      .RawTrusted(key)
      .Raw("\" x-text=\"errors.")
      .RawTrusted(key)
      .Raw("\" x-cloak></p>\n");
}

// Writes `side` both as a quoted argument of testSide and browse and as a member name after
// testing and tests, so it must be one of the keys kPrecheckState declares there. path_model goes
// in without quotes because it is an expression, not text: with "source" and "sourcePath" the
// button runs browse('source', sourcePath) and so starts from the path in the field at the time of
// the click. The busy flag is kept per side, so testing one side doesn't disable the button of the
// other.
void SideChecks(Html& h, Literal side, Literal path_model) {
  // tests holds null for a side until an answer arrives, and testSide sets it back to null before
  // each request, which hides the old result. x-show only hides the element while its other
  // bindings are still evaluated, so the class and text expressions need their own check for null
  // before reading success or message.
  h.Raw("<div class=\"side-checks space-y-2\" data-side=\"")
      .Raw(side)
      .Raw(
          "\">\n<div class=\"flex flex-wrap gap-2\">\n<button type=\"button\" "
          "class=\"btn-secondary test-connection\" x-on:click=\"testSide('")
      .Raw(side)
      .Raw("')\" x-bind:disabled=\"testing.")
      .Raw(side)
      .Raw("\"><i class=\"fas fa-plug\" aria-hidden=\"true\" x-show=\"!testing.")
      .Raw(side)
      .Raw("\"></i><i class=\"fas fa-spinner fa-spin\" aria-hidden=\"true\" x-show=\"testing.")
      .Raw(side)
      .Raw(
          "\" x-cloak></i> Test connection</button>\n<button type=\"button\" class=\"btn-secondary "
          "browse-folders\" x-on:click=\"browse('")
      .Raw(side)
      .Raw("', ")
      .Raw(path_model)
      .Raw(
          ")\"><i class=\"fas fa-folder-open\" aria-hidden=\"true\"></i> Browse</button>\n</div>\n"
          "<p class=\"test-result whitespace-pre-wrap text-sm\" role=\"status\" x-show=\"tests.")
      .Raw(side)
      .Raw("\" x-cloak x-bind:class=\"tests.")
      .Raw(side)
      .Raw(" && tests.")
      .Raw(side)
      .Raw(
          ".success ? 'text-green-700 dark:text-green-400' : 'text-red-600 dark:text-red-400'\" "
          "x-text=\"tests.")
      .Raw(side)
      .Raw(" && tests.")
      .Raw(side)
      .Raw(".message\"></p>\n</div>\n");
}

// Renders the one dialog that both sides share; browser.side tells which path field pick fills, so
// the form's data must have sourcePath and destinationPath. The fixed element ids are another
// reason to place it once per page. On status 200 the path and folders shown are those the server
// returned. On another status the requested path is kept, the folder list is emptied and the error
// is shown, so the breadcrumbs still let the user go to a parent folder.
void FolderBrowser(Html& h) {
  // Breadcrumbs come from splitting the current path: "/data/in" gives "/", "/data" and
  // "/data/in", while the relative "data/in" gives "top" with an empty path, "data" and "data/in".
  // Opening a folder joins its name through into, which adds no second slash after "/" and no
  // leading slash to an empty path: "/" and "in" make "/in", an empty path and "in" make "in".
  // Folder names serve as x-for keys, so they must be unique within one listing. The pick button
  // is disabled while loading or after an error, so a path that couldn't be listed isn't taken
  // over.
  h.Raw(
      R"html(<div id="folder-browser" class="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4" x-show="browser.open" x-cloak x-on:keydown.escape.window="browser.open = false" role="dialog" aria-modal="true" aria-labelledby="folder-browser-title">
<div class="card w-full max-w-lg" x-on:click.outside="browser.open = false">
<div class="card-header flex items-center justify-between">
<h2 id="folder-browser-title" class="text-lg font-semibold text-gray-900">Choose a folder <span class="text-sm font-normal text-gray-500" x-text="browser.side === 'source' ? '(source)' : '(destination)'"></span></h2>
<button type="button" class="text-gray-500 hover:text-gray-700" x-on:click="browser.open = false" aria-label="Close"><i class="fas fa-times" aria-hidden="true"></i></button>
</div>
<div class="card-body space-y-3">
<nav class="breadcrumbs flex flex-wrap items-center gap-1 text-sm" aria-label="Folder path">
<template x-for="(crumb, i) in crumbs()" x-bind:key="crumb.path + i">
<span class="inline-flex items-center gap-1"><span x-show="i > 0" class="text-gray-400">/</span><button type="button" class="crumb font-medium text-primary-600 hover:underline dark:text-primary-400" x-on:click="browse(browser.side, crumb.path)" x-text="crumb.label"></button></span>
</template>
</nav>
<p class="text-sm text-gray-500" x-show="browser.loading"><i class="fas fa-spinner fa-spin" aria-hidden="true"></i> Listing...</p>
<p class="browser-error whitespace-pre-wrap text-sm text-red-600 dark:text-red-400" x-show="browser.error" x-text="browser.error"></p>
<ul class="folder-list max-h-72 divide-y divide-secondary-200 overflow-y-auto rounded-md border border-secondary-200 dark:divide-secondary-700 dark:border-secondary-700" x-show="!browser.loading && !browser.error">
<template x-for="name in browser.folders" x-bind:key="name">
<li><button type="button" class="folder flex w-full items-center gap-2 px-3 py-2 text-left text-sm hover:bg-secondary-50 dark:hover:bg-secondary-700" x-on:click="browse(browser.side, into(name))"><i class="fas fa-folder text-primary-500" aria-hidden="true"></i><span x-text="name"></span></button></li>
</template>
<li x-show="browser.folders.length === 0" class="px-3 py-2 text-sm text-gray-500">No folders here</li>
</ul>
<div class="flex items-center justify-between gap-3">
<code class="truncate font-mono text-xs text-gray-600" x-text="browser.path || '(top)'"></code>
<div class="flex gap-2"><button type="button" class="btn-secondary" x-on:click="browser.open = false">Cancel</button><button type="button" class="btn-primary pick-folder" x-on:click="pick()" x-bind:disabled="browser.loading || !!browser.error">Use this folder</button></div>
</div>
</div>
</div>
</div>
)html");
}

// Writes the hidden sample name, the container for the example and a static table of layout
// tokens. The example column shows one single moment, Friday 7 March 2025 at 14:09:30, so a new
// row should use it too. By that table the layout 20060102_1504 gives 20250307_1409.
void PatternHelp(Html& h) {
  // The sample is report.csv until a preview has returned at least one file, then the name of the
  // first file. The plain value attribute covers the time before Alpine has started. The binding
  // checks preview for null first, since that is its initial state and also its state after a
  // refused preview.
  h.Raw(
      R"html(<input type="hidden" id="pattern_sample" name="pattern_sample" value="report.csv" x-bind:value="preview && preview.files.length ? preview.files[0].name : 'report.csv'">
<div id="pattern-example" class="text-sm"></div>
<details class="text-xs text-gray-700 dark:text-gray-300">
<summary class="cursor-pointer font-medium">Date layout tokens for <code class="font-mono">${date:...}</code></summary>
<p class="mt-2">A layout is written as the reference time Mon Jan 2 15:04:05 2006 would look; every other character is kept as is.</p>
<table class="layout-tokens mt-2 min-w-full text-left">
<thead><tr><th class="pr-4 font-medium">Token</th><th class="pr-4 font-medium">Means</th><th class="font-medium">Example</th></tr></thead>
<tbody class="font-mono">
<tr><td class="pr-4">2006</td><td class="pr-4 font-sans">year, four digits</td><td>2025</td></tr>
<tr><td class="pr-4">06</td><td class="pr-4 font-sans">year, two digits</td><td>25</td></tr>
<tr><td class="pr-4">01</td><td class="pr-4 font-sans">month, two digits</td><td>03</td></tr>
<tr><td class="pr-4">1</td><td class="pr-4 font-sans">month</td><td>3</td></tr>
<tr><td class="pr-4">Jan</td><td class="pr-4 font-sans">month name, short</td><td>Mar</td></tr>
<tr><td class="pr-4">January</td><td class="pr-4 font-sans">month name</td><td>March</td></tr>
<tr><td class="pr-4">02</td><td class="pr-4 font-sans">day of the month, two digits</td><td>07</td></tr>
<tr><td class="pr-4">2</td><td class="pr-4 font-sans">day of the month</td><td>7</td></tr>
<tr><td class="pr-4">Mon</td><td class="pr-4 font-sans">weekday, short</td><td>Fri</td></tr>
<tr><td class="pr-4">Monday</td><td class="pr-4 font-sans">weekday</td><td>Friday</td></tr>
<tr><td class="pr-4">15</td><td class="pr-4 font-sans">hour, 00-23</td><td>14</td></tr>
<tr><td class="pr-4">03</td><td class="pr-4 font-sans">hour, 01-12</td><td>02</td></tr>
<tr><td class="pr-4">PM</td><td class="pr-4 font-sans">AM or PM</td><td>PM</td></tr>
<tr><td class="pr-4">04</td><td class="pr-4 font-sans">minute, two digits</td><td>09</td></tr>
<tr><td class="pr-4">05</td><td class="pr-4 font-sans">second, two digits</td><td>30</td></tr>
<tr><td class="pr-4">.000</td><td class="pr-4 font-sans">milliseconds</td><td>.123</td></tr>
<tr><td class="pr-4">MST</td><td class="pr-4 font-sans">time zone abbreviation</td><td>CET</td></tr>
<tr><td class="pr-4">-0700</td><td class="pr-4 font-sans">offset from UTC</td><td>+0100</td></tr>
</tbody>
</table>
<p class="mt-2">A name may not hold "/": layouts such as 2006/01/02 are refused.</p>
</details>
)html");
}

namespace {

// The table of a preview answer held in `preview` / `previewError`.
constexpr Literal kPreviewTable =
    R"html(<p class="preview-error whitespace-pre-wrap text-sm text-red-600 dark:text-red-400" x-show="previewError" x-text="previewError" x-cloak></p>
<div class="preview-result space-y-2" x-show="preview" x-cloak>
<p class="text-sm text-gray-700"><span x-text="preview && preview.total"></span> matching file(s) at the source now<span x-show="preview && preview.total > preview.files.length">, the first <span x-text="preview && preview.files.length"></span> shown</span>. Nothing was moved.</p>
<div class="max-h-80 overflow-auto rounded-md border border-secondary-200 dark:border-secondary-700">
<table class="min-w-full text-left text-sm">
<thead class="bg-secondary-50 dark:bg-secondary-800"><tr><th class="px-3 py-2 font-medium">File</th><th class="px-3 py-2 font-medium">Output name</th><th class="px-3 py-2 font-medium">Size</th><th class="px-3 py-2 font-medium">Note</th></tr></thead>
<tbody>
<template x-for="f in (preview ? preview.files : [])" x-bind:key="f.name">
<tr class="preview-row border-t border-secondary-200 dark:border-secondary-700" x-bind:class="f.collision ? 'bg-red-50 dark:bg-red-900/30' : (f.exists_at_destination ? 'bg-yellow-50 dark:bg-yellow-900/30' : '')">
<td class="px-3 py-1 font-mono" x-text="f.name"></td><td class="px-3 py-1 font-mono" x-text="f.output"></td><td class="px-3 py-1" x-text="f.size"></td>
<td class="px-3 py-1"><span class="collision font-medium text-red-700 dark:text-red-300" x-show="f.collision">Collision: another file gets this name</span> <span class="exists font-medium text-yellow-800 dark:text-yellow-300" x-show="f.exists_at_destination">Overwrites a file at the destination</span></td>
</tr>
</template>
</tbody>
</table>
</div>
</div>
)html";

}  // namespace

// Writes the button and the shared result table for the configuration form. runPreview posts the
// form as it stands, so unsaved edits are part of the request. It raises preview-done from
// $nextTick, after Alpine has updated the page, so a listener already finds the new sample name in
// the hidden pattern_sample field. The event is raised after a failure as well, because this
// happens in finally.
void PreviewPanel(Html& h) {
  // The table needs only preview and previewError in the surrounding scope, which is why both
  // panels can use it. If total is 120 and files holds 50 entries, it says that the first 50 are
  // shown; with equal numbers that part stays hidden. A collision takes precedence for the row
  // colour, but a file that also exists at the destination still gets both notes.
  h.Raw(R"html(<div id="config-preview" class="space-y-3">
<button type="button" class="btn-secondary preview-button" x-on:click="runPreview()" x-bind:disabled="previewing"><i class="fas fa-eye" aria-hidden="true" x-show="!previewing"></i><i class="fas fa-spinner fa-spin" aria-hidden="true" x-show="previewing" x-cloak></i> Preview</button>
<span class="text-xs text-gray-500">Lists what the pattern matches at the source right now, with the names it would get.</span>
)html")
      .Raw(kPreviewTable)
      .Raw("</div>\n");
}

// Opens its own Alpine scope inside the job form and finds configId in the scope around it, so it
// must be placed within an element whose data has that member. It can't take over post from
// kPrecheckState, which builds its data from $root: here that would be this div and not a form.
// Instead it sends config_id alone, and the button stays disabled until a configuration is chosen.
void JobPreviewPanel(Html& h) {
  // The script sits in a double-quoted attribute, so the quotes of the meta selector are written
  // as entities; plain ones would end the attribute early. If the page has no token meta tag, the
  // header is sent empty. The names preview and previewError must stay as they are, because
  // kPreviewTable reads them.
  h.Raw(
       R"html(<div id="job-preview" class="space-y-3" x-data="{ preview: null, previewError: '', previewing: false, async runPreview() { this.previewing = true; this.previewError = ''; try { const fd = new FormData(); fd.set('config_id', configId); const meta = document.querySelector('meta[name=&quot;csrf-token&quot;]'); const res = await fetch('/configs/preview', { method: 'POST', body: fd, credentials: 'same-origin', headers: { 'X-CSRF-Token': meta ? meta.getAttribute('content') : '' } }); let body; try { body = await res.json(); } catch (e) { body = { error: 'The server answered ' + res.status }; } if (res.status === 200) { this.preview = body; } else { this.preview = null; this.previewError = body.error || ''; } } catch (e) { this.previewError = 'The server could not be reached'; } finally { this.previewing = false; } } }">
<button type="button" class="btn-secondary preview-button" x-on:click="runPreview()" x-bind:disabled="previewing || !configId"><i class="fas fa-eye" aria-hidden="true" x-show="!previewing"></i><i class="fas fa-spinner fa-spin" aria-hidden="true" x-show="previewing" x-cloak></i> Preview files</button>
<span class="text-xs text-gray-500">What the chosen configuration would move right now.</span>
)html")
      .Raw(kPreviewTable)
      .Raw("</div>\n");
}

}  // namespace ferrix::components
