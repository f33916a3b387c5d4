// Ferrix browser script: theme, notifications and the answers of htmx buttons
// that swap nothing. Loaded in the head, before the body is parsed, so the
// saved theme applies before the first paint.
(function () {
  'use strict';

  var THEME_COOKIE = 'theme';
  var ONE_YEAR = 31536000;
  var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  function readCookie(name) {
    var parts = document.cookie ? document.cookie.split(';') : [];
    for (var i = 0; i < parts.length; i++) {
      var part = parts[i].trim();
      if (part.indexOf(name + '=') === 0) {
        try {
          return decodeURIComponent(part.substring(name.length + 1));
        } catch (e) {
          return part.substring(name.length + 1);
        }
      }
    }
    return '';
  }

  // "light", "dark" or "system"; anything else counts as light, the default
  // of a new account.
  function savedTheme() {
    var value = readCookie(THEME_COOKIE);
    return value === 'dark' || value === 'system' ? value : 'light';
  }

  function setDark(dark) {
    var root = document.documentElement;
    root.classList.toggle('dark', dark);
    root.classList.toggle('light', !dark);
  }

  function applyTheme(theme) {
    var dark = theme === 'dark' || (theme === 'system' && !!darkQuery && darkQuery.matches);
    setDark(dark);
  }

  // Switches between light and dark and remembers the choice in the same
  // cookie the profile page sets.
  window.toggleTheme = function () {
    var dark = !document.documentElement.classList.contains('dark');
    setDark(dark);
    document.cookie = THEME_COOKIE + '=' + (dark ? 'dark' : 'light') +
        '; Path=/; Max-Age=' + ONE_YEAR + '; SameSite=Lax';
  };

  applyTheme(savedTheme());

  // htmx's own indicator rules live in app.css: the inline style element it
  // would add is refused by the pages' style policy.
  if (window.htmx) htmx.config.includeIndicatorStyles = false;
  // Nor may htmx copy style attributes (Alpine's x-show state) onto swapped-in
  // elements of the same id while settling: that too is an inline style.
  if (window.htmx) htmx.config.attributesToSettle = ['class', 'width', 'height'];

  // "system" follows the browser's colour scheme while the page is open.
  if (darkQuery) {
    var onSchemeChange = function () {
      if (savedTheme() === 'system') applyTheme('system');
    };
    if (darkQuery.addEventListener) {
      darkQuery.addEventListener('change', onSchemeChange);
    } else if (darkQuery.addListener) {
      darkQuery.addListener(onSchemeChange);
    }
  }

  // Toasts.
  var ICONS = {
    success: 'fa-check-circle',
    error: 'fa-exclamation-circle',
    warning: 'fa-exclamation-triangle',
    info: 'fa-info-circle'
  };
  var TIMEOUT_MS = {success: 4000, info: 4000, warning: 6000, error: 8000};

  function toastArea() {
    var area = document.getElementById('ferrix-toasts');
    if (!area) {
      area = document.createElement('div');
      area.id = 'ferrix-toasts';
      area.className = 'ferrix-toasts';
      area.setAttribute('aria-live', 'polite');
      document.body.appendChild(area);
    }
    return area;
  }

  function dismiss(toast) {
    if (!toast.parentNode) return;
    toast.classList.add('ferrix-toast-leave');
    setTimeout(function () {
      if (toast.parentNode) toast.parentNode.removeChild(toast);
    }, 200);
  }

  // Shows message (plain text, never markup) as a toast of one of the kinds
  // success, error, warning or info.
  function notify(message, type) {
    if (!document.body) return;
    var kind = ICONS[type] ? type : 'info';
    var toast = document.createElement('div');
    toast.className = 'ferrix-toast ferrix-toast-' + kind;
    toast.setAttribute('role', kind === 'error' ? 'alert' : 'status');

    var icon = document.createElement('i');
    icon.className = 'fas ' + ICONS[kind] + ' ferrix-toast-icon';
    icon.setAttribute('aria-hidden', 'true');

    var text = document.createElement('div');
    text.className = 'ferrix-toast-text';
    text.textContent = String(message);

    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'ferrix-toast-close';
    close.setAttribute('aria-label', 'Dismiss');
    close.innerHTML = '<i class="fas fa-times" aria-hidden="true"></i>';
    close.addEventListener('click', function () { dismiss(toast); });

    toast.appendChild(icon);
    toast.appendChild(text);
    toast.appendChild(close);
    toastArea().appendChild(toast);
    setTimeout(function () { dismiss(toast); }, TIMEOUT_MS[kind]);
    return toast;
  }
  window.ferrixNotify = notify;

  // Forms raise "notification" (Alpine's $dispatch, so it bubbles to window)
  // with detail {message, type}.
  window.addEventListener('notification', function (event) {
    var detail = event.detail || {};
    if (detail.message === undefined || detail.message === null || detail.message === '') return;
    notify(detail.message, detail.type);
  });

  function swapsNothing(elt) {
    if (!elt || !elt.getAttribute) return false;
    var swap = window.htmx && htmx.closest ? htmx.closest(elt, '[hx-swap]') : null;
    var value = swap ? swap.getAttribute('hx-swap') : elt.getAttribute('hx-swap');
    return !!value && value.trim().split(/\s+/)[0] === 'none';
  }

  function jsonAnswer(xhr) {
    var type = xhr.getResponseHeader('Content-Type') || '';
    if (type.indexOf('application/json') === -1) return null;
    try {
      var value = JSON.parse(xhr.responseText);
      return value && typeof value === 'object' ? value : null;
    } catch (e) {
      return null;
    }
  }

  // Buttons and forms with hx-swap "none" get JSON {"message": ...} or
  // {"error": ...} that nothing on the page shows, so a toast does. A JSON
  // error answer to any other htmx request is shown too: htmx swaps nothing
  // on an error status, and the page would stay silent.
  document.addEventListener('htmx:afterRequest', function (event) {
    var detail = event.detail || {};
    var xhr = detail.xhr;
    if (!xhr) return;
    var answer = jsonAnswer(xhr);
    var error = answer && typeof answer.error === 'string' ? answer.error : '';
    var message = answer && typeof answer.message === 'string' ? answer.message : '';
    if (!swapsNothing(detail.elt)) {
      if (!detail.successful && error !== '') notify(error, 'error');
      return;
    }
    if (error !== '') {
      notify(error, 'error');
    } else if (message !== '') {
      notify(message, detail.successful ? 'success' : 'error');
    } else if (!detail.successful) {
      notify(xhr.status ? 'Request failed (' + xhr.status + ')' : 'The server could not be reached',
          'error');
    }
  });

  // Every htmx request to this server carries the session's CSRF token from
  // the page shell; the server refuses state-changing requests without it.
  // Never to another origin: the token would leak.
  function sameOrigin(path) {
    try {
      return new URL(path, window.location.href).origin === window.location.origin;
    } catch (e) {
      return false;
    }
  }

  // An answer that starts a new session (a password change) names its token:
  // this page goes on with it.
  document.addEventListener('htmx:afterRequest', function (event) {
    var xhr = event.detail && event.detail.xhr;
    var fresh = xhr && xhr.getResponseHeader('X-CSRF-Token');
    if (!fresh || !sameOrigin(xhr.responseURL)) return;
    var meta = document.querySelector('meta[name="csrf-token"]');
    if (meta) meta.setAttribute('content', fresh);
    var fields = document.querySelectorAll('input[name="csrf_token"]');
    for (var i = 0; i < fields.length; i++) fields[i].value = fresh;
  });

  document.addEventListener('htmx:configRequest', function (event) {
    var detail = event.detail;
    var meta = document.querySelector('meta[name="csrf-token"]');
    var token = meta ? meta.getAttribute('content') : '';
    if (token && detail && detail.headers && sameOrigin(detail.path)) {
      detail.headers['X-CSRF-Token'] = token;
    }
  });

  // A theme chosen on the profile page takes effect at once: the answer has
  // set the cookie.
  document.addEventListener('htmx:afterRequest', function (event) {
    var detail = event.detail || {};
    var path = detail.requestConfig && detail.requestConfig.path;
    if (detail.successful && path === '/profile/theme') applyTheme(savedTheme());
  });
  // The pages carry no inline handlers (their script policy refuses them):
  // buttons name what they do in data attributes, acted on here.
  function byId(id) {
    return id ? document.getElementById(id) : null;
  }
  // Modal dialogs: focus moves into the dialog and back to the button that
  // opened it; Esc and a click on the backdrop close it; Tab stays inside.
  var FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), ' +
      'select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  var openDialogs = [];
  function focusables(el) {
    return Array.prototype.filter.call(el.querySelectorAll(FOCUSABLE), function (x) {
      return x.offsetParent !== null;
    });
  }
  function showDialog(id) {
    var el = byId(id);
    if (!el) return;
    el.classList.remove('hidden');
    openDialogs.push({el: el, back: document.activeElement});
    var items = focusables(el);
    var first = el.querySelector('[data-hide-dialog]') || items[0];
    if (first) first.focus();
  }
  function hideDialog(id) {
    var el = byId(id);
    if (!el) return;
    el.classList.add('hidden');
    for (var i = openDialogs.length - 1; i >= 0; i--) {
      if (openDialogs[i].el === el) {
        var back = openDialogs[i].back;
        openDialogs.splice(i, 1);
        if (back && back.focus && document.contains(back)) back.focus();
        break;
      }
    }
  }
  document.addEventListener('keydown', function (event) {
    var top = openDialogs.length ? openDialogs[openDialogs.length - 1].el : null;
    if (!top) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      hideDialog(top.id);
      return;
    }
    if (event.key !== 'Tab') return;
    var items = focusables(top);
    if (!items.length) return;
    var first = items[0];
    var last = items[items.length - 1];
    if (event.shiftKey && (document.activeElement === first || !top.contains(document.activeElement))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (document.activeElement === last || !top.contains(document.activeElement))) {
      event.preventDefault();
      first.focus();
    }
  });
  // The dialog element is the backdrop; its box is a child.
  document.addEventListener('mousedown', function (event) {
    var top = openDialogs.length ? openDialogs[openDialogs.length - 1].el : null;
    if (top && event.target === top) hideDialog(top.id);
  });
  // Through requestSubmit, so that htmx sees a real submit event and sends
  // the form's own request.
  function submitForm(id) {
    var form = byId(id);
    if (!form) return;
    if (typeof form.requestSubmit === 'function') {
      form.requestSubmit();
    } else {
      form.dispatchEvent(new Event('submit', {bubbles: true, cancelable: true}));
    }
  }
  // Empties a filter form (every field but its page size) before the button's
  // own request, so the form shows what the list shows.
  function clearForm(id) {
    var form = byId(id);
    if (!form) return;
    Array.prototype.forEach.call(form.elements, function (field) {
      if (field.name === 'pageSize' || field.type === 'hidden' || field.type === 'submit' ||
          field.type === 'button') return;
      if (field.type === 'checkbox' || field.type === 'radio') {
        field.checked = false;
      } else if (field.tagName === 'SELECT') {
        field.selectedIndex = 0;
      } else {
        field.value = '';
      }
    });
  }
  window.showDialog = showDialog;
  window.hideDialog = hideDialog;

  document.addEventListener('click', function (event) {
    var target = event.target;
    if (!target || !target.closest) return;
    if (target.closest('#theme-toggle')) {
      window.toggleTheme();
      return;
    }
    var clear = target.closest('[data-clear-form]');
    if (clear) clearForm(clear.getAttribute('data-clear-form'));
    var button = target.closest('[data-show-dialog], [data-hide-dialog], [data-submit-form]');
    if (!button) return;
    if (button.hasAttribute('data-submit-form')) submitForm(button.getAttribute('data-submit-form'));
    if (button.hasAttribute('data-show-dialog')) showDialog(button.getAttribute('data-show-dialog'));
    if (button.hasAttribute('data-hide-dialog')) hideDialog(button.getAttribute('data-hide-dialog'));
  });

  // Today's date where a page has a place for it (dashboard, admin tools),
  // also in content htmx swaps in.
  function fillDates() {
    var el = document.getElementById('current-date');
    if (el && !el.textContent) {
      el.textContent = new Date().toLocaleDateString('en-US',
          {weekday: 'long', year: 'numeric', month: 'long', day: 'numeric'});
    }
  }
  document.addEventListener('DOMContentLoaded', fillDates);

  // A message the server left for this page (a form saved before it), in a
  // page loaded or swapped in by htmx; shown once.
  function pageToast() {
    var el = document.getElementById('page-toast');
    if (!el) return;
    var message = el.getAttribute('data-message');
    el.parentNode.removeChild(el);
    if (message) notify(message, el.getAttribute('data-type') || 'success');
  }
  document.addEventListener('DOMContentLoaded', pageToast);
  document.addEventListener('htmx:afterSettle', pageToast);
  document.addEventListener('htmx:load', fillDates);

  // A refusal (400) whose target is marked [data-swap-refusals] is shown
  // there: the answer is a message written for that place.
  document.addEventListener('htmx:beforeSwap', function (event) {
    var elt = event.detail.elt;
    if (event.detail.xhr.status === 400 && elt && elt.hasAttribute && elt.hasAttribute('data-swap-refusals')) {
      event.detail.shouldSwap = true;
      event.detail.isError = false;
    }
  });
})();
