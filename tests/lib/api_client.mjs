// A small client of the JSON interface for the tests: bearer credentials
// (a sign-in token or an API key), JSON bodies, every answer kept as text
// and, when it is JSON, parsed.
export function apiClient(base, credential = '') {
  const call = async (method, path, body, { auth = credential, raw } = {}) => {
    const headers = {};
    if (auth) headers.Authorization = `Bearer ${auth}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(base + path, {
      method,
      headers,
      body: raw !== undefined ? raw : body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { method, path, status: res.status, type: res.headers.get('content-type'), text, json, headers: res.headers };
  };
  return {
    call,
    get: (path, opts) => call('GET', path, undefined, opts),
    post: (path, body, opts) => call('POST', path, body, opts),
    put: (path, body, opts) => call('PUT', path, body, opts),
    delete: (path, opts) => call('DELETE', path, undefined, opts),
    as: (other) => apiClient(base, other),
  };
}
