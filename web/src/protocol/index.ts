// The web controller's protocol: everything the views use, DOM-free.
export * from './base64url.js';
export * from './json.js';
export * from './unicode.js';
export * from './message.js';
export * from './endpoint.js';
export * from './link.js';
export * from './crypto.js';
export * from './credentials.js';
export * from './hello.js';
export * from './channel.js';
export * from './relay.js';
export * from './policies.js';
