// Real Chromium for the browser tests, driven by playwright-core. No network:
// the pages load every asset from the server under test.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO, ADMIN_EMAIL, ADMIN_PASSWORD } from './harness.mjs';

export const ARTIFACTS = join(REPO, 'tests', 'artifacts');

function chromiumPath() {
  if (process.env.FERRIX_CHROMIUM) return process.env.FERRIX_CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], {
      encoding: 'utf8',
    }).trim();
  } catch {
    return '/usr/bin/chromium';
  }
}

// extraArgs: more Chromium switches (e.g. --ignore-certificate-errors).
export async function launchBrowser({ extraArgs = [] } = {}) {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs,
    ],
  });
}

// A fresh browser context whose page fails the test on any dialog (alert,
// confirm from an injected script) or script error; collect them in `problems`.
export async function newPage(browser, { baseURL, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ baseURL, colorScheme, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  // alert() or prompt() is never part of our pages: seeing one means injected
  // script ran. confirm() is; tests choose its answer through `dialogs.confirm`.
  const dialogs = { confirm: 'accept', seen: [] };
  page.on('dialog', async (d) => {
    dialogs.seen.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm') {
      await (dialogs.confirm === 'accept' ? d.accept() : d.dismiss()).catch(() => {});
      return;
    }
    problems.push(`unexpected ${d.type()}: ${d.message()}`);
    await d.dismiss().catch(() => {});
  });
  // Any request that leaves the server under test is a fault: the UI must work offline.
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (baseURL && !url.startsWith(baseURL) && !url.startsWith('data:')) {
      problems.push(`external request: ${url}`);
      return route.abort();
    }
    return route.continue();
  });
  return { context, page, problems, dialogs };
}

export async function signIn(page, email = ADMIN_EMAIL, password = ADMIN_PASSWORD) {
  await page.goto('/login');
  await page.fill('#email', email);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL('**/dashboard'), page.click('button[type=submit]')]);
}

// The header our script adds to htmx requests, for a test's own requests
// (page.request, fetch in the page) that change something.
export async function csrfHeaders(page) {
  const token = await page.getAttribute('meta[name="csrf-token"]', 'content');
  return token ? { 'X-CSRF-Token': token } : {};
}

// Screenshots are test artefacts for people to look at; never committed.
export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
}

export async function setTheme(page, theme) {
  const url = new URL(page.url());
  await page.context().addCookies([{ name: 'theme', value: theme, url: url.origin }]);
}

// axe-core's checks on the page as it stands; the serious and critical
// violations, each as "rule: target, ..." for the assertion message.
const AXE_SOURCE = readFileSync(join(REPO, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
export async function seriousAxeViolations(page) {
  // Evaluated through the debugging protocol: the page's script policy
  // (scripts from the server only) does not apply to it.
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) {
    await page.evaluate(AXE_SOURCE);
  }
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 5).map((n) => n.target.join(' ')).join(', ')}`);
}
