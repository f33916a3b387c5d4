/*
 * Renders the administrators' account list as a table, or as an invitation to add a user when
 * there is none. Users writes the page frame and hands each account to Row, which writes the plain
 * cells itself and leaves the last two to FailuresCell and DeleteCell. Those two cells carry the
 * actions: unlock and delete go out through htmx with the whole body as target, and kShowRefusal
 * turns a failed answer into a notification. The functions append to the same Html in page order,
 * so each must close the tags it opens.
 */
#include "components/users.h"

#include "components/format.h"

namespace ferrix::components {
namespace {

// A refused request answers plain text that htmx would not show.
constexpr Literal kShowRefusal =
    R"js( hx-on::after-request="if (!event.detail.successful &amp;&amp; window.ferrixNotify) ferrixNotify(event.detail.xhr.responseText || 'Request failed', 'error')")js";

// The delete dialog asks what becomes of the account's work: its jobs are
// disabled and unscheduled, or its jobs and configurations pass to the
// administrator who deletes it. Each row has a form of its own, so the radio
// groups of different rows stay apart.
void DeleteCell(Html& h, const UserRow& user) {
  // The Alpine flag asking swaps the Delete button for the dialog and back. Focus moves inside
  // $nextTick because the element to focus is still hidden when the handler runs, and a hidden
  // element cannot take focus. Opening focuses the checked "keep" radio, while Escape and Cancel
  // return focus to the Delete button. Arrows are written =&gt; since the code sits in attributes,
  // where the browser decodes them. The ID completes the path: account 7 gives
  // hx-delete="/admin/users/7".
  h.Raw(
       R"html(<td class="text-right" x-data="{ asking: false }" x-on:keydown.escape="if (asking) { asking = false; $nextTick(() =&gt; $refs.ask.focus()) }">
<button type="button" x-ref="ask" class="btn-danger px-3 py-1.5 text-xs" x-show="!asking" x-on:click="asking = true; $nextTick(() =&gt; $refs.keep.focus())"><i class="fas fa-trash" aria-hidden="true"></i>Delete</button>
<form x-show="asking" x-cloak role="dialog" aria-label="Delete user" class="ml-auto max-w-sm space-y-3 rounded-lg border border-red-200 bg-red-50 p-4 text-left text-sm dark:border-red-800 dark:bg-red-900/30" hx-delete="/admin/users/)html")
      .Uint(user.ID)
      .Raw("\" hx-target=\"body\"")
      .Raw(kShowRefusal)
      .Raw(">\n<p class=\"font-medium text-gray-900\">Delete ")
      .Text(user.Email)
      .Raw(
          R"html(? This action cannot be undone.</p>
<fieldset class="space-y-1.5"><legend class="mb-1 text-gray-700">Their jobs and configurations:</legend>
<label class="flex items-center gap-2"><input type="radio" name="jobs" value="disable" checked x-ref="keep">Keep them, with every job disabled and unscheduled</label>
<label class="flex items-center gap-2"><input type="radio" name="jobs" value="reassign">Give them to me (jobs keep running)</label>
</fieldset>
<div class="flex justify-end gap-2">
<button type="button" class="btn-secondary px-3 py-1.5 text-xs" x-on:click="asking = false; $nextTick(() =&gt; $refs.ask.focus())">Cancel</button>
<button type="submit" class="btn-danger px-3 py-1.5 text-xs"><i class="fas fa-trash" aria-hidden="true"></i>Delete user</button>
</div>
</form>
</td>
)html");
}

// Failed sign-ins since the last good one, and the unlock button while any.
void FailuresCell(Html& h, const UserRow& user) {
  // The count is written twice: here as a bare number in a data attribute, and below as the text
  // people read.
  h.Raw("<td class=\"text-gray-500\" data-failed-logins=\"").Int(user.FailedLogins).Raw("\">");
  // A zero count closes the cell at once, so the lock badge and the unlock button appear only
  // beside a count above zero.
  if (user.FailedLogins == 0) {
    h.Raw("None</td>\n");
    return;
  }
  h.Int(user.FailedLogins);
  // The time is optional. With 3 failures the cell reads "3, last" and the time, or just "3" when
  // no time is known.
  if (user.LastFailedLogin) h.Raw(", last ").Text(FormatPageDateTime(*user.LastFailedLogin));
  if (user.Locked) {
    h.Raw(
        R"html( <span class="badge bg-red-100 text-red-800 dark:bg-red-900 dark:text-red-200"><i class="fas fa-lock" aria-hidden="true"></i>Locked</span>)html");
  }
  // The button stands outside the Locked branch, so failures can also be cleared before an account
  // is locked.
  h.Raw(
       " <button type=\"button\" class=\"btn-secondary ml-2 px-3 py-1.5 text-xs\" "
       "hx-post=\"/admin/users/")
      .Uint(user.ID)
      .Raw("/unlock\" hx-target=\"body\"")
      .Raw(kShowRefusal)
      .Raw("><i class=\"fas fa-unlock\" aria-hidden=\"true\"></i>Unlock</button></td>\n");
}

// The cells must keep the order of the headings in Users: email, role, created, failed sign-ins,
// actions. FailuresCell and DeleteCell each write a complete td.
void Row(Html& h, const UserRow& user) {
  h.Raw(R"html(<tr class="hover:bg-secondary-50 dark:hover:bg-secondary-700/50">
<td class="font-medium text-gray-900">)html")
      .Text(user.Email)
      .Raw("</td>\n<td>");
  if (user.IsAdmin) {
    h.Raw(
        R"html(<span class="badge bg-primary-100 text-primary-800 dark:bg-primary-900 dark:text-primary-200"><i class="fas fa-shield-alt" aria-hidden="true"></i>Admin</span>)html");
  } else {
    h.Raw(
        R"html(<span class="badge bg-gray-100 text-gray-800"><i class="fas fa-user" aria-hidden="true"></i>User</span>)html");
  }
  h.Raw("</td>\n<td class=\"text-gray-500\">").Text(FormatPageDate(user.CreatedAt)).Raw("</td>\n");
  FailuresCell(h, user);
  DeleteCell(h, user);
  h.Raw("</tr>\n");
}

}  // namespace

// Rows appear in the order of data.Users; nothing is sorted or filtered here.
void Users(Html& h, const UsersData& data) {
  h.Raw(R"html(<div class="space-y-6">
<div class="flex flex-wrap items-center justify-between gap-4">
<h1 class="flex items-center gap-3 text-2xl font-bold text-gray-900"><i class="fas fa-users text-primary-600 dark:text-primary-400" aria-hidden="true"></i>User Management</h1>
<a href="/admin/users/new" class="btn-primary"><i class="fas fa-user-plus" aria-hidden="true"></i>Add User</a>
</div>
)html");
  if (data.Users.empty()) {
    h.Raw(R"html(<div class="card">
<div class="card-body py-12 text-center">
<div class="mx-auto mb-4 flex h-16 w-16 items-center justify-center rounded-full bg-secondary-100 text-gray-400"><i class="fas fa-user-slash text-2xl" aria-hidden="true"></i></div>
<h2 class="text-lg font-medium text-gray-900">No users found</h2>
<p class="mt-1 text-sm text-gray-500">Get started by adding a new user.</p>
<div class="mt-6"><a href="/admin/users/new" class="btn-primary"><i class="fas fa-user-plus" aria-hidden="true"></i>Add User</a></div>
</div>
</div>
)html");
  } else {
    // Opens two divs and a table that the Raw call after the loop closes; the scrolling container
    // has a tabindex so that it can be reached and scrolled by keyboard.
    h.Raw(R"html(<div class="card overflow-hidden">
<div class="table-container rounded-lg border-0" tabindex="0" role="region" aria-label="Users">
<table class="table">
<thead><tr>
<th scope="col"><span class="inline-flex items-center gap-2"><i class="fas fa-envelope" aria-hidden="true"></i>Email</span></th>
<th scope="col"><span class="inline-flex items-center gap-2"><i class="fas fa-user-tag" aria-hidden="true"></i>Role</span></th>
<th scope="col"><span class="inline-flex items-center gap-2"><i class="fas fa-calendar" aria-hidden="true"></i>Created</span></th>
<th scope="col"><span class="inline-flex items-center gap-2"><i class="fas fa-user-lock" aria-hidden="true"></i>Failed sign-ins</span></th>
<th scope="col" class="relative"><span class="sr-only">Actions</span></th>
</tr></thead>
<tbody>
)html");
    for (const UserRow& user : data.Users) Row(h, user);
    h.Raw("</tbody>\n</table>\n</div>\n</div>\n");
  }
  // Written for the empty list as well; its last tag closes the page's outer div.
  h.Raw(
      R"html(<p class="flex items-center justify-center gap-2 text-center text-sm text-gray-500"><i class="fas fa-shield-alt" aria-hidden="true"></i>User accounts provide secure access to the Ferrix application with role-based permissions</p>
</div>
)html");
}

}  // namespace ferrix::components
