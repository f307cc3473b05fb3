/// <reference types="node" />

/** How an optimisation may trade exactness or time. Every key is optional. */
export interface OptimizeOptions {
  /**
   * Allow the colour values of fully transparent pixels (alpha 0) to change,
   * which often compresses better. Visible pixels never change. Default false.
   */
  lossyTransparent?: boolean;
  /**
   * Allow an image with 16 bits per channel to be stored with 8 bits per
   * channel. Default false.
   */
  lossy8bit?: boolean;
  /**
   * Spend four times as many zopfli iterations (60 and 20 instead of 15 and 5)
   * for a slightly smaller file. Ignored when `iterations` is given. Default false.
   */
  more?: boolean;
  /**
   * zopfli's iteration count, for small and large images alike. The number is
   * converted to a 32-bit integer (fraction dropped); below 1 means 1.
   * Default: 15 for small images and 5 for large ones.
   */
  iterations?: number;
  /**
   * Names of PNG chunks to copy from the input into the output, such as
   * "tEXt", "iCCP" or "pHYs". Every other ancillary chunk is dropped.
   * Default: none.
   */
  keepChunks?: readonly string[];
  /**
   * Threads one job may use at once, its own included: a positive integer,
   * converted like `iterations`. The output is the same for every value.
   * Default: the machine's available parallelism.
   */
  threads?: number;
  /**
   * Filter strategies to compress with fully, the smallest result kept, in
   * place of the quick trials that pick one: zopflipng's letters, "0"-"4"
   * (one filter type for every row), "m" minimum sum, "e" entropy, "p" the
   * input's own filters, "b" brute force; e.g. "0mep". Ties go to the earlier
   * strategy in the order 0 1 2 3 4 m e p b. Default: the quick trials.
   */
  filters?: string;
  /**
   * Search for the smallest file the module can make, whatever the CPU: every
   * filter strategy (those of `filters` when given), the input's own colour
   * type and several palette orders and depths beside LodePNG's choice, ranked
   * at one iteration (a large image on a sample of its rows), the three
   * smallest and the default's own choice at the set iterations and the
   * smallest of those at four times as many; under `lossyTransparent` or
   * `lossy8bit` the lossless forms too. Every candidate passes the same pixel
   * check. Default: false.
   */
  best?: boolean;
  /**
   * A fixed recipe from 0 (fastest: a few filter trials deflated by libdeflate)
   * to 9 (the `best` search); each level's total on the benchmark corpus is no
   * larger than the level below it. Levels 0 to 4 deflate with libdeflate
   * alone, 5 to 8 add zopfli. `iterations` and `filters`, when given, take
   * precedence over the level's own. Absent: zopflipng's default, byte for
   * byte. A number, so that one read at run time (`Number(process.env.LEVEL)`)
   * passes; checked when the call runs: not a whole number from 0 to 9, a
   * RangeError naming the range. See the README's table of levels.
   */
  level?: number;
  /**
   * Refuse, before decoding anything, an image whose header declares more
   * pixels, or an animation whose frames hold more in all (an Error with code
   * 'ERR_MAX_PIXELS' naming the declared size and the limit). 0 or absent: no
   * limit.
   */
  maxPixels?: number;
  /**
   * Milliseconds the job may run, counted from its start (not from the call,
   * so time a promise call waits for a pool thread does not count): a whole
   * number from 0 to 2147483647, 0 or absent for no limit. At the deadline the
   * work stops and the result is the smallest candidate made by then that
   * passes the pixel check (the check itself still runs to its end), or the
   * input's bytes: never an error. Such a result has `timedOut` set. With a
   * level, every encoding the search finished by then is a candidate (the
   * first comes after its colour plans and row choosers); without one,
   * zopflipng's single encoding gives none before it is done. Another type is
   * a TypeError, another number a RangeError.
   */
  timeout?: number;
}

/**
 * What both calls give back: the PNG, and, only when the job ran past its
 * `timeout` (and the result is what it had made by then), `timedOut` set to
 * true, not enumerable.
 */
export type OptimizeResult = Buffer & { readonly timedOut?: true };

/** Options of the promise call: also an AbortSignal that stops the job. */
export interface OptimizeAsyncOptions extends OptimizeOptions {
  /** Aborting rejects the promise with an AbortError (code 'ABORT_ERR'). */
  signal?: AbortSignal;
}

/**
 * Optimises a whole PNG file on the calling thread. Returns a new Buffer that
 * decodes to exactly the same pixels and is never larger than the input: the
 * input's own bytes when nothing smaller and verified was found. An animated
 * PNG comes back as an animation whose every frame, composited, shows the same.
 *
 * @throws {TypeError} "input must be a buffer", "options must be an object", or
 *   "Wrong type for option '<key>'".
 * @throws {Error} "Decoding error …" when the input is not a PNG it can read.
 */
export function optimizeZopfliPngSync(input: Buffer | Uint8Array): OptimizeResult;
export function optimizeZopfliPngSync<O extends OptimizeOptions>(input: Buffer | Uint8Array, options: O & Defined<O>): OptimizeResult;

/**
 * Like optimizeZopfliPngSync, but the work runs on the libuv thread pool and
 * the result arrives through a promise. Never throws for a bad argument,
 * option or file: the promise rejects with the same TypeError or Error. The
 * input may be reused as soon as the call has returned.
 */
export function optimizeZopfliPng(input: Buffer | Uint8Array): Promise<OptimizeResult>;
export function optimizeZopfliPng<O extends OptimizeAsyncOptions>(input: Buffer | Uint8Array, options: O & Defined<O>): Promise<OptimizeResult>;

/**
 * The module refuses an options argument of `undefined` and a key whose value
 * is `undefined` (a TypeError at run time), so the types do too: a key given
 * explicitly must have a value. Keys that are merely optional in the caller's
 * own type are accepted. To pass options through: `o === undefined ? f(b) : f(b, o)`.
 */
export type Defined<O> = { [K in keyof O]: {} extends Pick<O, K> ? O[K] : Exclude<O[K], undefined> };
