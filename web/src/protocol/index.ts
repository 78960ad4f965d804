// The web controller's protocol: everything the views use, DOM-free.
export * from './base64url.js';
export * from './json.js';
export * from './unicode.js';
export * from './message.js';
export * from './policies.js';
