// Benchmarks of the browser's image engines, on 780 × 945 portraits and a 2,000-pixel
// signature photo: in node (the plain pixel code) and in Debian's Chromium on the real
// program's page (face detection, cleanup, signature extraction, the JPEG encoder).
// Targets in Chromium: detection plus conservative cleanup under 150 ms, signature
// extraction under 100 ms. Prints the median and the slowest of each.
// Run by scripts/run-bench.sh; the Chromium part starts build/orvanta on its fixed ports.
import { performance } from 'node:perf_hooks';
import { loadClient, portrait, masksOf, signaturePhoto } from '../tests/web/synthetic.mjs';

function stats(times) {
  const s = [...times].sort((a, b) => a - b);
  return { median: s[s.length >> 1], max: s[s.length - 1] };
}
function line(name, st, target) {
  const t = target ? `  (target < ${target} ms${st.median < target ? '' : ' MISSED'})` : '';
  console.log(`${name.padEnd(44)} median ${st.median.toFixed(1).padStart(7)} ms   max ${st.max.toFixed(1).padStart(7)} ms${t}`);
}
function time(fn, runs = 15) {
  fn();
  const out = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn();
    out.push(performance.now() - t0);
  }
  return stats(out);
}

function nodePart() {
  console.log('== node');
  const P = loadClient('local-photo.js', 'OVLocalPhoto');
  const S = loadClient(['signature-ink.js', 'ov-pc-import-imaging.js'], 'OVImportImaging');
  const p = portrait(780, 945);
  const masks = masksOf(p, 256, 256);
  line('clean 780x945', time(() => P.cleanPixels(p.img, p.face, 'standard')));
  line('compose 780x945 (six 256x256 masks)', time(() => P.composePixels(p.img, masks, 'standard')));
  const weights = new Uint8Array(780 * 945).fill(255);
  line('balanceLighting 780x945', time(() => P.balanceLighting(new Uint8ClampedArray(p.img.data), 780, 945, weights)));
  const sig = signaturePhoto(2000, 1300);
  line('signature standard crop 2000x1300', time(() => S.standardCrop(sig.img, 38)));
  line('signature background removal 2000x1300', time(() => S.removeBackground(sig.img, 38)));
}

async function browserPart() {
  if (!process.env.ORVANTA_BINARY) {
    console.log('== chromium: skipped (ORVANTA_BINARY not set)');
    return;
  }
  const { startOrvanta, launchBrowser } = await import('../tests/web/support.mjs');
  const { openEngines, fixtureDataURL } = await import('../tests/web/engines_page.mjs');
  const app = await startOrvanta();
  const browser = await launchBrowser();
  try {
    console.log('== chromium');
    const { page } = await openEngines(browser, app.base);
    const r = await page.evaluate(async (src) => {
      const img = await T.load(src);
      const crop = T.frame(img, 112, 0, 236, 780);
      const runs = 15;
      const measure = async (fn) => {
        await fn();
        const out = [];
        for (let i = 0; i < runs; i++) {
          const t0 = performance.now();
          await fn();
          out.push(performance.now() - t0);
        }
        return out;
      };
      const res = {};
      const first = performance.now();
      const found = await OVLocalPhoto.detectFace(crop);
      res.firstDetect = [performance.now() - first];
      res.detect = await measure(() => OVLocalPhoto.detectFace(crop));
      res.clean = await measure(() => OVLocalPhoto.clean(crop, found.face, 'standard'));
      res.detectClean = await measure(async () => OVLocalPhoto.clean(crop, (await OVLocalPhoto.detectFace(crop)).face, 'standard'));
      const seg = T.subjectSegmentation(256, 256);
      res.compose = await measure(() => OVLocalPhoto.compose(crop, seg, 'standard'));
      const px = T.pixels(crop);
      const weights = new Uint8Array(780 * 945).fill(255);
      res.lighting = await measure(() => OVLocalPhoto.balanceLighting(new Uint8ClampedArray(px), 780, 945, weights));
      const sig = T.read(T.signaturePhoto(2000, 1300));
      res.signStd = await measure(() => OVImportImaging.standardCrop(sig, 38));
      res.signClean = await measure(() => OVImportImaging.removeBackground(sig, 38));
      const photo = T.frame(img, 112, 0, 236, 260);
      const signCanvas = T.fromPixels(OVImportImaging.removeBackground(sig, 38));
      res.jpegPhoto = await measure(() => OVImportImaging.jpeg(photo, 35000));
      res.jpegSign = await measure(() => OVImportImaging.jpeg(signCanvas, 20000));
      return res;
    }, fixtureDataURL('astronaut.png'));
    line('first detectFace (loads the model)', stats(r.firstDetect));
    line('detectFace 780x945', stats(r.detect));
    line('clean 780x945', stats(r.clean));
    line('detectFace + clean 780x945', stats(r.detectClean), 150);
    line('compose 780x945 (synthetic masks)', stats(r.compose));
    line('balanceLighting 780x945', stats(r.lighting));
    line('signature standard crop 2000x1300', stats(r.signStd), 100);
    line('signature background removal 2000x1300', stats(r.signClean), 100);
    line('jpeg photo 260x315 <= 35000', stats(r.jpegPhoto));
    line('jpeg signature 236x47 <= 20000', stats(r.jpegSign));
  } finally {
    await browser.close();
    await app.stop();
  }
}

nodePart();
await browserPart();
