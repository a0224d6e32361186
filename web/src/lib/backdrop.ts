/**
 * The screen's backdrop (a picture under a colour filter and a shade) is
 * drawn once into pixels instead of at every repaint. Where WebKit paints
 * the page without a GPU, a CSS filter on the full-window picture is worked
 * out again for every repaint over it (a caret, a slide change), and a
 * backdrop blur is not drawn at all. So the picture is shown with its filter
 * already applied to its pixels, and the glass panels over it show a copy of
 * the whole backdrop blurred once, aligned with the window, in place of a
 * backdrop blur: the same look at a plain image's cost.
 *
 * All of it is done after the page's first paint, the blur at half the
 * size, and the results become images as uncompressed bitmaps: done before
 * it, at full size and compressed as PNG, the same work kept the launcher's
 * first paint back by more than half a second.
 */
export interface BackdropFilter {
  saturate: number;
  brightness: number;
}

/** One layer of the shade: a linear gradient of black, `[alpha, offset]` stops. */
export interface ShadeLayer {
  direction: 'down' | 'right';
  stops: [alpha: number, offset: number][];
}

export interface BackdropLook {
  filter: BackdropFilter;
  /** Layers of the shade over the picture, the top one first (as in CSS). */
  shade: ShadeLayer[];
  /** Standard deviation of the glass panels' blur, in CSS pixels. */
  glassBlur: number;
}

/** The shade as the CSS `background` of the element that draws it. */
export function shadeCss(shade: ShadeLayer[]): string {
  return shade
    .map(({ direction, stops }) => {
      const colours = stops.map(([alpha, offset]) => `rgb(0 0 0 / ${alpha * 100}%) ${offset * 100}%`);
      return `linear-gradient(${direction === 'down' ? '180deg' : '90deg'}, ${colours.join(', ')})`;
    })
    .join(', ');
}

/** Applies the filter to RGBA pixels in place, as CSS saturate() and brightness() do. */
export function applyBackdropFilter(pixels: Uint8ClampedArray, { saturate: s, brightness: b }: BackdropFilter): void {
  // saturate(s) as the Filter Effects colour matrix, brightness as a factor.
  const m = [
    [0.213 + 0.787 * s, 0.715 - 0.715 * s, 0.072 - 0.072 * s],
    [0.213 - 0.213 * s, 0.715 + 0.285 * s, 0.072 - 0.072 * s],
    [0.213 - 0.213 * s, 0.715 - 0.715 * s, 0.072 + 0.928 * s],
  ].map((row) => row.map((v) => v * b));
  const [[rr, rg, rb], [gr, gg, gb], [br, bg, bb]] = m;
  for (let i = 0; i < pixels.length; i += 4) {
    const r = pixels[i], g = pixels[i + 1], bl = pixels[i + 2];
    pixels[i] = rr * r + rg * g + rb * bl;
    pixels[i + 1] = gr * r + gg * g + gb * bl;
    pixels[i + 2] = br * r + bg * g + bb * bl;
  }
}

/**
 * Blurs the colour of opaque RGBA pixels in place as CSS blur(sigma px)
 * does: three box blurs of the width the Filter Effects rules give for
 * sigma, across and then down; past the edges the edge pixels repeat.
 */
export function blurPixels(pixels: Uint8ClampedArray, width: number, height: number, sigma: number): void {
  const d = Math.floor((sigma * 3 * Math.sqrt(2 * Math.PI)) / 4 + 0.5);
  if (d < 2 || !width || !height) return;
  // [pixels before, pixels after] each box reaches. An even width has no
  // centre: two boxes lean left and right, the third is one wider.
  const boxes: [number, number][] =
    d % 2
      ? [[(d - 1) / 2, (d - 1) / 2], [(d - 1) / 2, (d - 1) / 2], [(d - 1) / 2, (d - 1) / 2]]
      : [[d / 2, d / 2 - 1], [d / 2 - 1, d / 2], [d / 2, d / 2]];
  const count = width * height;
  let from = new Float32Array(count);
  let to = new Float32Array(count);
  // One run of `length` values `stride` apart from `start`.
  const pass = (start: number, length: number, stride: number, [before, after]: [number, number]) => {
    const size = before + after + 1;
    const last = length - 1;
    const head = from[start], tail = from[start + last * stride];
    let sum = 0;
    for (let i = -before; i <= after; i++) sum += i < 0 ? head : i > last ? tail : from[start + i * stride];
    for (let i = 0; i < length; i++) {
      to[start + i * stride] = sum / size;
      const enters = i + after + 1, leaves = i - before;
      sum += (enters > last ? tail : from[start + enters * stride]) - (leaves < 0 ? head : from[start + leaves * stride]);
    }
  };
  for (let channel = 0; channel < 3; channel++) {
    for (let i = 0; i < count; i++) from[i] = pixels[i * 4 + channel];
    for (const box of boxes) {
      for (let y = 0; y < height; y++) pass(y * width, width, 1, box);
      [from, to] = [to, from];
    }
    for (const box of boxes) {
      for (let x = 0; x < width; x++) pass(x, height, width, box);
      [from, to] = [to, from];
    }
    for (let i = 0; i < count; i++) pixels[i * 4 + channel] = from[i];
  }
}

/**
 * RGBA pixels as an uncompressed 24-bit BMP file (rows top down). Unlike a
 * PNG, which the canvas compresses for hundreds of milliseconds of a
 * window-sized picture, it is made at the cost of one copy; alpha is left out
 * (the backdrop is opaque).
 */
export function bmpFile(pixels: Uint8ClampedArray, width: number, height: number): Uint8Array<ArrayBuffer> {
  const headerBytes = 14 + 40;
  const rowBytes = (width * 3 + 3) & ~3;
  const file = new Uint8Array(headerBytes + rowBytes * height);
  const view = new DataView(file.buffer);
  file[0] = 0x42; // "BM"
  file[1] = 0x4d;
  view.setUint32(2, file.length, true);
  view.setUint32(10, headerBytes, true);
  view.setUint32(14, 40, true); // BITMAPINFOHEADER
  view.setInt32(18, width, true);
  view.setInt32(22, -height, true); // negative: the first row is the top one
  view.setUint16(26, 1, true); // one plane
  view.setUint16(28, 24, true); // bits per pixel; compression 0: none
  view.setUint32(34, rowBytes * height, true);
  for (let y = 0; y < height; y++) {
    let from = y * width * 4;
    let to = headerBytes + y * rowBytes;
    for (let x = 0; x < width; x++, from += 4, to += 3) {
      file[to] = pixels[from + 2];
      file[to + 1] = pixels[from + 1];
      file[to + 2] = pixels[from];
    }
  }
  return file;
}

function canvasOf(width: number, height: number): [HTMLCanvasElement, CanvasRenderingContext2D] | null {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  return ctx ? [canvas, ctx] : null;
}

/** The picture with the filter applied to its pixels: drawn, and its pixels. */
function filteredPicture(img: HTMLImageElement, filter: BackdropFilter): [HTMLCanvasElement, ImageData] | null {
  const drawn = canvasOf(img.naturalWidth, img.naturalHeight);
  if (!drawn) return null;
  const [canvas, ctx] = drawn;
  ctx.drawImage(img, 0, 0);
  const data = ctx.getImageData(0, 0, canvas.width, canvas.height);
  applyBackdropFilter(data.data, filter);
  ctx.putImageData(data, 0, 0);
  return [canvas, data];
}

/**
 * The backdrop as the window shows it, blurred: the filtered picture fitted
 * as `object-fit: cover` does, at the image element's opacity over black
 * (the page's own near-black background, which shows through so little of
 * it that no pixel tells the difference), under the shade. The blur is
 * worked out at half the size and drawn back up: what a blur of 6 px leaves
 * has no detail a pixel wide, and a quarter of the pixels take a quarter of
 * the time.
 */
function blurredBackdrop(
  picture: HTMLCanvasElement,
  width: number,
  height: number,
  opacity: number,
  { shade, glassBlur }: BackdropLook,
): ImageData | null {
  const composed = canvasOf(width, height);
  const half = canvasOf(Math.ceil(width / 2), Math.ceil(height / 2));
  const blurred = canvasOf(width, height);
  if (!composed || !half || !blurred) return null;
  const [canvas, ctx] = composed;
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, width, height);
  const scale = Math.max(width / picture.width, height / picture.height);
  const w = picture.width * scale, h = picture.height * scale;
  ctx.globalAlpha = opacity;
  ctx.drawImage(picture, (width - w) / 2, (height - h) / 2, w, h);
  ctx.globalAlpha = 1;
  for (const { direction, stops } of [...shade].reverse()) {
    const gradient = direction === 'down' ? ctx.createLinearGradient(0, 0, 0, height) : ctx.createLinearGradient(0, 0, width, 0);
    for (const [alpha, offset] of stops) gradient.addColorStop(offset, `rgb(0 0 0 / ${alpha})`);
    ctx.fillStyle = gradient;
    ctx.fillRect(0, 0, width, height);
  }
  const [small, smallCtx] = half;
  smallCtx.drawImage(canvas, 0, 0, small.width, small.height);
  const data = smallCtx.getImageData(0, 0, small.width, small.height);
  blurPixels(data.data, small.width, small.height, glassBlur / 2);
  smallCtx.putImageData(data, 0, 0);
  const [, outCtx] = blurred;
  outCtx.drawImage(small, 0, 0, width, height);
  return outCtx.getImageData(0, 0, width, height);
}

/** Pixels as an image URL, once it has loaded as an image; null when it cannot be made. */
function imageUrl({ data, width, height }: ImageData): Promise<string | null> {
  return new Promise((done) => {
    const url = URL.createObjectURL(new Blob([bmpFile(data, width, height)], { type: 'image/bmp' }));
    const probe = new Image();
    probe.onload = () => done(url);
    probe.onerror = () => {
      URL.revokeObjectURL(url);
      done(null);
    };
    probe.src = url;
  });
}

/** Resolves once the page has painted a frame, so what follows does not hold it back. */
function afterNextPaint(): Promise<void> {
  return new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
}

/**
 * For the backdrop element (its picture an <img>, with a shade drawn over
 * it): once the picture has loaded and the page has painted, shows it with
 * the filter applied to its pixels and sets the `prefiltered` class on the
 * <img>, under which the stylesheet drops its CSS filter; in the same turn
 * it sets the `--backdrop-glass` property of the backdrop's parent to the
 * blurred backdrop, window-sized, and the `glass` class on the backdrop,
 * under which the glass panels show that image instead of a backdrop blur.
 * A new window size draws the blurred copy again. Until then (and wherever
 * the pixels cannot be read) the CSS filters draw the look.
 */
export function paintedBackdrop(node: HTMLElement, look: BackdropLook) {
  const img = node.querySelector('img');
  const screen = node.parentElement;
  let picture: HTMLCanvasElement | null = null;
  let pictureUrl = '';
  let glassUrl = '';
  let drawnFor = '';
  let gone = false;
  let resizeTimer: ReturnType<typeof setTimeout> | undefined;

  const draw = async () => {
    if (gone || !img || !screen || !img.naturalWidth) return;
    const size = `${node.clientWidth}x${node.clientHeight}`;
    if (size === drawnFor || !node.clientWidth || !node.clientHeight) return;
    drawnFor = size;
    let glass: ImageData | null;
    // The filtered picture's pixels, while it is not shown yet.
    let picturePixels: ImageData | undefined;
    const first = !pictureUrl;
    try {
      if (!picture) {
        const filtered = filteredPicture(img, look.filter);
        if (!filtered) return;
        [picture, picturePixels] = filtered;
      } else if (first) {
        picturePixels = picture.getContext('2d')?.getImageData(0, 0, picture.width, picture.height);
      }
      glass = blurredBackdrop(picture, node.clientWidth, node.clientHeight, Number(getComputedStyle(img).opacity), look);
    } catch {
      return;
    }
    const [newPicture, newGlass] = await Promise.all([
      picturePixels ? imageUrl(picturePixels) : Promise.resolve(pictureUrl),
      glass ? imageUrl(glass) : Promise.resolve(null),
    ]);
    if (gone || drawnFor !== size) {
      for (const url of [first ? newPicture : null, newGlass]) if (url && url !== pictureUrl) URL.revokeObjectURL(url);
      return;
    }
    if (first && newPicture && !pictureUrl) {
      pictureUrl = newPicture;
      img.removeEventListener('load', onLoad);
      img.src = pictureUrl;
      img.classList.add('prefiltered');
    }
    if (newGlass) {
      if (glassUrl) URL.revokeObjectURL(glassUrl);
      glassUrl = newGlass;
      screen.style.setProperty('--backdrop-glass', `url("${glassUrl}")`);
      node.classList.add('glass');
    }
  };
  const onLoad = () => void afterNextPaint().then(draw);
  const onResize = () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(onLoad, 150);
  };
  if (img?.complete) onLoad();
  img?.addEventListener('load', onLoad);
  window.addEventListener('resize', onResize);
  return {
    destroy() {
      gone = true;
      clearTimeout(resizeTimer);
      img?.removeEventListener('load', onLoad);
      window.removeEventListener('resize', onResize);
      for (const url of [pictureUrl, glassUrl]) if (url) URL.revokeObjectURL(url);
    },
  };
}
