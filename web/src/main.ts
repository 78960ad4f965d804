// The web controller's entry: the app shell on the live protocol backend, and the
// service worker that keeps the shell available.
import { App } from './ui/app.js';
import { LiveBackend } from './ui/live.js';

if ('serviceWorker' in navigator) {
  // A page without a worker still works; it only loses the cached shell.
  navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => undefined);
}

const root = document.getElementById('app');
if (root) void new App(root, new LiveBackend()).start();
