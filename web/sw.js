// Service worker of the web client; the offline cache joins with the page frame.
self.addEventListener('install', () => self.skipWaiting());
