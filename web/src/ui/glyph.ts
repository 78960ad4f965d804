// The lock glyph, drawn from the path data the build reads out of the desktop
// app's one definition (app/brand/lock_glyph_path.cpp).
import { lockedShackle, unlockedShackle, body } from 'brimvale:glyph';

const svgNS = 'http://www.w3.org/2000/svg';

export function lockGlyph(unlocked: boolean, className = 'glyph'): SVGSVGElement {
  const svg = document.createElementNS(svgNS, 'svg');
  svg.setAttribute('viewBox', '0 0 1024 1024');
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const shackle = document.createElementNS(svgNS, 'path');
  shackle.setAttribute('d', unlocked ? unlockedShackle : lockedShackle);
  shackle.setAttribute('fill-rule', 'nonzero');
  const lockBody = document.createElementNS(svgNS, 'path');
  lockBody.setAttribute('d', body);
  lockBody.setAttribute('fill-rule', 'evenodd');
  svg.append(shackle, lockBody);
  return svg;
}
