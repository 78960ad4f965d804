// The one rule for relay addresses: a bare HTTPS origin (host and optional port,
// nothing else). The browser's URL parser forgives what the desktop's RFC 3986
// parser refuses (an empty "@", "https:host", backslashes, white space, "/." paths,
// an upper-case scheme), so the written text is held to the strict form first and
// the parser then checks the host and port.
import { ProtocolError } from './message.js';

// The characters RFC 3986 allows anywhere in a URI; anything else is not a URI.
const uriCharacters = /^[A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]*$/;
// "https://" + an authority without user information + an empty path or "/".
const bareOrigin = /^https:\/\/[^/?#@]+\/?$/;

function refuse(): never {
  throw new ProtocolError('insecureEndpoint');
}

/** Accepts a relay origin and returns it parsed; throws ProtocolError('insecureEndpoint'). */
export function validateEndpoint(relay: string): URL {
  if (!uriCharacters.test(relay) || !bareOrigin.test(relay)) refuse();
  let url: URL;
  try {
    url = new URL(relay);
  } catch {
    refuse();
  }
  if (url.protocol !== 'https:' || url.hostname === '' || url.username !== '' || url.password !== '') refuse();
  if (url.search !== '' || url.hash !== '' || url.pathname !== '/') refuse();
  return url;
}

/**
 * A relay URL: the validated origin with `path` (which must begin with "/"), and the
 * scheme "wss" for a WebSocket. Host and port stay as written.
 */
export function endpointURL(relay: string, path: string, websocket: boolean): URL {
  const url = validateEndpoint(relay);
  if (path !== '' && !path.startsWith('/')) refuse();
  url.pathname = path;
  if (websocket) url.protocol = 'wss:';
  if (url.search !== '' || url.hash !== '') refuse();
  return url;
}

export const Endpoint = { validate: validateEndpoint, url: endpointURL } as const;
