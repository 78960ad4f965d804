// Provided by scripts/build.mjs from app/brand/lock_glyph_path.cpp.
declare module 'brimvale:glyph' {
  export const lockedShackle: string;
  export const unlockedShackle: string;
  export const body: string;
}
