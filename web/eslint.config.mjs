// The front end's layering and habits, checked by `npx eslint .` (a stage of
// scripts/test.sh). See DEVELOPING.md for the folder map these rules keep.
import tseslint from 'typescript-eslint';

const TESTS = ['**/*.test.ts', '**/*.fixture.ts', 'tests/**/*.ts', 'src/api/fakeFetch.ts'];

// Outside a folder only its entry (index.ts) is imported: a path that goes into
// another folder is refused. Each rule is written for where the importing file sits.
const intoFolder = (prefix) => ({
  regex: `^${prefix.replace(/[./]/g, '\\$&')}[^./]+/`,
  message: 'Import the folder through its entry (its index.ts), not a file inside it.',
});
const standIns = {
  regex: '(^|/)standIns$',
  message: 'Only the composition root (app.ts) composes stand-ins; take the collaborator as an option.',
};
// What a pure module (parser, notes, models, policies, grouping) may not reach: the
// document, the network, the host, or any controller built on them.
const impureLayers = {
  regex: '^\\.\\.?/(\\.\\./)*(dom|ui|render|api|local|session|recording|team|messages|sync|state)$',
  message: 'A pure module works on values alone: no document, network, host or controller.',
  allowTypeImports: true,
};

const restrict = (...patterns) => ['error', { patterns }];

// Globals that belong to one layer each.
const fetchGlobal = { name: 'fetch', message: 'Only src/api talks to the network.' };
const documentGlobals = ['document', 'window', 'navigator', 'localStorage', 'sessionStorage', 'location', 'history'].map(
  (name) => ({ name, message: 'A pure module works on values alone: no document, window or storage.' }),
);
// Markup is made with the html template, which escapes every value it is given.
const rawMarkup = {
  selector:
    "AssignmentExpression[left.property.name=/^(innerHTML|outerHTML)$/] > TemplateLiteral.right[expressions.length>0]",
  message: 'Build markup with html`...` (src/markup) so every value is escaped.',
};
const hostBridge = {
  selector: "MemberExpression[property.name='__vellumark']",
  message: 'Only src/local talks to the host bridge; call its wrappers.',
};

const PURE_IN_FOLDERS = [
  'src/parser/**/*.ts',
  'src/notes/**/*.ts',
  'src/*/**/*Model.ts',
  'src/*/**/*Policy.ts',
  'src/render/noteGroups.ts',
  'src/render/sceneGrouping.ts',
];
const PURE_LEAVES = ['src/permissions.ts', 'src/config.ts', 'src/utils.ts', 'src/markup.ts', 'src/syncHealth.ts'];
const PURE = [...PURE_IN_FOLDERS, ...PURE_LEAVES];

export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**', '*.mjs', 'vitest*.config.ts'] },
  {
    files: ['**/*.ts'],
    languageOptions: {
      parser: tseslint.parser,
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { '@typescript-eslint': tseslint.plugin },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      '@typescript-eslint/no-explicit-any': 'error',
      '@typescript-eslint/no-floating-promises': 'error',
    },
  },
  // Where each file sits decides how a path into another folder looks.
  { files: ['app.ts'], rules: { '@typescript-eslint/no-restricted-imports': restrict(intoFolder('./src/')) } },
  {
    files: ['src/*.ts'],
    rules: { '@typescript-eslint/no-restricted-imports': restrict(intoFolder('./'), standIns) },
  },
  {
    files: ['src/*/**/*.ts'],
    rules: { '@typescript-eslint/no-restricted-imports': restrict(intoFolder('../'), standIns) },
  },
  {
    files: ['tests/**/*.ts'],
    rules: { '@typescript-eslint/no-restricted-imports': restrict(intoFolder('../src/'), standIns) },
  },
  {
    files: PURE_IN_FOLDERS,
    ignores: TESTS,
    rules: { '@typescript-eslint/no-restricted-imports': restrict(intoFolder('../'), standIns, impureLayers) },
  },
  {
    files: PURE_LEAVES,
    rules: { '@typescript-eslint/no-restricted-imports': restrict(intoFolder('./'), standIns, impureLayers) },
  },
  // The network, the host bridge and the document, each reached from its own layer.
  // bridge/ is the host's own side of the page (it posts calls with bytes to the app origin).
  {
    files: ['**/*.ts'],
    ignores: ['src/api/**', 'bridge/**', ...TESTS],
    rules: {
      'no-restricted-globals': ['error', fetchGlobal],
      'no-restricted-properties': [
        'error',
        { object: 'window', property: 'fetch', message: fetchGlobal.message },
        { object: 'globalThis', property: 'fetch', message: fetchGlobal.message },
      ],
    },
  },
  { files: ['**/*.ts'], ignores: TESTS, rules: { 'no-restricted-syntax': ['error', rawMarkup] } },
  {
    files: ['**/*.ts'],
    ignores: ['src/local/**', 'bridge/**', ...TESTS],
    rules: { 'no-restricted-syntax': ['error', rawMarkup, hostBridge] },
  },
  {
    files: PURE,
    ignores: TESTS,
    rules: { 'no-restricted-globals': ['error', fetchGlobal, ...documentGlobals] },
  },
  // Tests build loose fakes on purpose.
  { files: TESTS, rules: { '@typescript-eslint/no-explicit-any': 'off' } },
);
