// Renders /api/openapi.json on /api/docs with the vendored viewer. No
// validator badge: it would ask a service outside this server.
window.addEventListener('load', () => {
  window.ui = window.SwaggerUIBundle({
    url: '/api/openapi.json',
    dom_id: '#api-docs',
    deepLinking: true,
    validatorUrl: null,
    tryItOutEnabled: false,
  });
});
