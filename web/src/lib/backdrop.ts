/**
 * The backdrop image's colour filter (saturate, then brightness), applied
 * once to its pixels instead of at every repaint. Where WebKit paints the page
 * without a GPU, a CSS filter on the full-window image is worked out again
 * for every repaint over it (a caret, a slide change); the image drawn with
 * the filter already applied looks the same and costs a plain image's paint.
 */
export interface BackdropFilter {
  saturate: number;
  brightness: number;
}

/** Applies the filter to RGBA pixels in place, as CSS saturate() and brightness() do. */
export function applyBackdropFilter(pixels: Uint8ClampedArray, { saturate: s, brightness: b }: BackdropFilter): void {
  // saturate(s) as the Filter Effects colour matrix, brightness as a factor.
  const m = [
    [0.213 + 0.787 * s, 0.715 - 0.715 * s, 0.072 - 0.072 * s],
    [0.213 - 0.213 * s, 0.715 + 0.285 * s, 0.072 - 0.072 * s],
    [0.213 - 0.213 * s, 0.715 - 0.715 * s, 0.072 + 0.928 * s],
  ].map((row) => row.map((v) => v * b));
  for (let i = 0; i < pixels.length; i += 4) {
    const r = pixels[i], g = pixels[i + 1], bl = pixels[i + 2];
    pixels[i] = m[0][0] * r + m[0][1] * g + m[0][2] * bl;
    pixels[i + 1] = m[1][0] * r + m[1][1] * g + m[1][2] * bl;
    pixels[i + 2] = m[2][0] * r + m[2][1] * g + m[2][2] * bl;
  }
}

/**
 * For the backdrop <img>: once its picture has loaded, shows the same
 * picture with `filter` applied to its pixels and sets the `prefiltered`
 * class, under which the stylesheet drops its CSS filter. Until then (and
 * wherever the pixels cannot be read) the CSS filter draws the look.
 */
export function prefilteredBackdrop(img: HTMLImageElement, filter: BackdropFilter) {
  let url = '';
  let gone = false;
  const prefilter = () => {
    if (gone || url || !img.naturalWidth) return;
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    try {
      ctx.drawImage(img, 0, 0);
      const data = ctx.getImageData(0, 0, canvas.width, canvas.height);
      applyBackdropFilter(data.data, filter);
      ctx.putImageData(data, 0, 0);
    } catch {
      return;
    }
    canvas.toBlob((blob) => {
      if (gone || !blob) return;
      url = URL.createObjectURL(blob);
      const next = new Image();
      next.onload = () => {
        if (gone) return;
        img.removeEventListener('load', prefilter);
        img.src = url;
        img.classList.add('prefiltered');
      };
      next.src = url;
    }, 'image/png');
  };
  if (img.complete) prefilter();
  img.addEventListener('load', prefilter);
  return {
    destroy() {
      gone = true;
      img.removeEventListener('load', prefilter);
      if (url) URL.revokeObjectURL(url);
    },
  };
}
