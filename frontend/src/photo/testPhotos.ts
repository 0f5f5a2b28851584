// Small PNG data addresses for the photo tests: a real signature and IHDR chunk whose
// header states the given width and height (the pixel data is never decoded).
export function pngDataUrl(width: number, height: number, signature: number[] = [137, 80, 78, 71, 13, 10, 26, 10]): string {
  const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const bytes = [...signature, 0, 0, 0, 13, 73, 72, 68, 82, ...be32(width), ...be32(height), 8, 6, 0, 0, 0, 1, 2, 3, 4];
  return `data:image/png;base64,${btoa(String.fromCharCode(...bytes))}`;
}

export const photoOf = (productId: string, width = 2, height = 2) => ({ productId, dataUrl: pngDataUrl(width, height), width, height });
