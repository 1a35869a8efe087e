// The documents' quality, measured against a ground truth made at test time in the real
// program's page (tests/web/document_quality_cases.mjs): the portrait's person over four
// backgrounds, framed and cleaned by the real engines (old background left, subject lost,
// the crown's place and the head's share); pen signatures on photographed paper found and
// fitted by the PC editor (ink precision and recall, grain never darkened) and a tablet
// pad's signature kept as it is. Contact sheets of inputs and results are written to the
// test artefacts for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startOrvanta, launchBrowser, artefactDir } from './support.mjs';
import { openEngines } from './engines_page.mjs';
import { addQualityCases } from './document_quality_cases.mjs';

let app, browser, page, problems;

before(async () => {
  app = await startOrvanta();
  browser = await launchBrowser();
  ({ page, problems } = await openEngines(browser, app.base));
  await addQualityCases(page);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

function writeSheet(name, r) {
  writeFileSync(path.join(artefactDir(), `${name}.png`), Buffer.from(r.sheet.split(',')[1], 'base64'));
  writeFileSync(path.join(artefactDir(), `${name}.json`), JSON.stringify(r.out, null, 2));
}

test('cleanup over four backgrounds: old background left and subject lost within 1 %, the whole head framed', async () => {
  const r = await page.evaluate(() => Q.photoSheet());
  writeSheet('document-quality-photos', r);
  assert.equal(r.out.length, 4);
  for (const c of r.out) {
    assert.equal(c.error, undefined, c.name);
    assert.equal(c.engine, 'ai', c.name);
    assert.ok(c.left <= 0.01, `${c.name}: background left ${c.left}`);
    assert.ok(c.lost <= 0.01, `${c.name}: subject lost ${c.lost}`);
    assert.ok(c.crownAt >= 0.03, `${c.name}: crown ${c.crownAt} from the top`);
    assert.ok(c.head >= 0.7 && c.head <= 0.8, `${c.name}: chin to crown ${c.head}`);
  }
  assert.deepEqual(problems, []);
});

test('signatures from photographed paper: ink precision and recall of at least 0.9, grain never darkened; a pad signature kept', async () => {
  const r = await page.evaluate(() => Q.signatureSheet());
  writeSheet('document-quality-signatures', r);
  const pad = r.out.pop();
  assert.ok(r.out.length >= 9);
  for (const c of r.out) {
    assert.ok(c.precision >= 0.9 && c.recall >= 0.9, `${c.what}: precision ${c.precision}, recall ${c.recall}`);
    assert.ok(c.paper > 5000, `${c.what}: ${c.paper} paper pixels`);
    assert.equal(c.darker, 0, `${c.what}: ${c.darker} paper pixels made darker`);
    // Only a speck of dust right by a stroke may be kept as ink; the standard crop keeps
    // tones, but the paper's grain comes out white there too.
    assert.ok(c.grey <= 0.005 * c.paper, `${c.what}: ${c.grey} paper pixels not white`);
    assert.ok(c.blotches <= 0.01 * c.paper, `${c.what}: ${c.blotches} grey paper pixels in the standard crop`);
    // The PC files the removal's result only if the server sees a signature in it: at least
    // 12 pixels of ink (luminance below 145). A thin pen reduced into 236 × 47 stays ink.
    assert.ok(c.inkPixels >= 12, `${c.what}: ${c.inkPixels} ink pixels after the removal (darkest ${c.darkest})`);
  }
  assert.deepEqual(pad, { what: 'firma dal tablet', drawn: true, standardSame: true, cleanSame: true });
  assert.deepEqual(problems, []);
});

test('without the models list the cleanup still loads the person model every build embeds', async () => {
  let asked = 0;
  const { page: bare, problems: bareProblems } = await openEngines(browser, app.base, async (p) => {
    await p.route('**/ai/models.json', (route) => { asked++; return route.abort(); });
  });
  try {
    await addQualityCases(bare);
    const r = await bare.evaluate(async () => {
      const c = await Q.photoCase('parete chiara');
      return { engine: c.engine, left: c.left, lost: c.lost };
    });
    assert.ok(asked >= 1, 'the list was asked for');
    assert.equal(r.engine, 'ai');
    assert.ok(r.left <= 0.01 && r.lost <= 0.01, JSON.stringify(r));
    assert.deepEqual(bareProblems, []);
  } finally {
    await bare.close();
  }
});
