# Outcome expressions: R expressions over event names, translated into the
# expression nodes of the prep list.

expr_operators <- "&, |, !, guard(), TRUE and FALSE"

# Checks an outcome expression against the event names and returns its
# prep node. `label` names the outcome in messages.
expr_node <- function(e, label, sources) {
  fail <- function(...) stop("outcome '", label, "': ", ..., call. = FALSE)
  if (is.symbol(e) || is.character(e) && length(e) == 1L && !is.na(e)) {
    name <- as.character(e)
    if (!name %in% sources) {
      fail("unknown event '", name, "' (events are the accumulators and pools: ",
           paste(sources, collapse = ", "), ")")
    }
    return(list(kind = "event", source = name))
  }
  if (is.logical(e) && length(e) == 1L && !is.na(e)) {
    return(list(kind = if (e) "true" else "impossible"))
  }
  if (!is.call(e) || !is.symbol(e[[1L]])) {
    fail("cannot read '", deparse1(e), "' (use event names with ", expr_operators, ")")
  }
  op <- as.character(e[[1L]])
  args <- as.list(e)[-1L]
  switch(op,
    "(" = expr_node(args[[1L]], label, sources),
    "&" = , "|" = {
      kind <- if (op == "&") "and" else "or"
      # a & b & c parses as (a & b) & c; one node with three operands reads better.
      flat <- list()
      for (arg in args) {
        node <- expr_node(arg, label, sources)
        flat <- if (identical(node$kind, kind)) c(flat, node$args) else c(flat, list(node))
      }
      list(kind = kind, args = flat)
    },
    "!" = list(kind = "not", arg = expr_node(args[[1L]], label, sources)),
    "guard" = {
      matched <- tryCatch(match.call(function(reference, blocker) NULL, e),
                          error = function(err) NULL)
      if (is.null(matched) || is.null(matched$reference) || is.null(matched$blocker)) {
        fail("guard() takes two arguments, the reference and the blocker, in '",
             deparse1(e), "'")
      }
      list(kind = "guard", reference = expr_node(matched$reference, label, sources),
           blocker = expr_node(matched$blocker, label, sources))
    },
    fail("unsupported operator '", op, "' in '", deparse1(e), "' (use ", expr_operators, ")")
  )
}
